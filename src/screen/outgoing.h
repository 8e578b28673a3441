// The host's one queue of messages for the rendezvous server. The video and
// input threads put their items here; the server session sends them in order.
// It outlives each connection, so items queued while offline go out with the
// next session.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/channel.h"

namespace lw::screen {

struct OutgoingItem {
  // Text: the JSON of one host-to-server message, sent as one websocket text message.
  // Binary: the viewer's sid (little-endian u32) then a screen frame, sent as one
  // websocket binary message.
  enum class Kind { Text, Binary };
  Kind kind = Kind::Text;
  std::string bytes;
  // The viewer the item is for (0 when it is for no single viewer); lets the
  // session drop items of viewers that are no longer admitted.
  std::uint32_t sid = 0;

  static OutgoingItem text(std::string json, std::uint32_t sid = 0) {
    return {Kind::Text, std::move(json), sid};
  }
  static OutgoingItem binary(std::string frame_with_sid, std::uint32_t sid) {
    return {Kind::Binary, std::move(frame_with_sid), sid};
  }
};

using OutgoingSender = lw::Sender<OutgoingItem>;
using OutgoingReceiver = lw::Receiver<OutgoingItem>;

}  // namespace lw::screen
