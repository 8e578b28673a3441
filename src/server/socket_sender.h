// The sending end of one server websocket's outgoing queue. Every part of the
// server writes to a socket only by queueing here; the socket's writer sends the
// items in order. Queueing never blocks; once the writer has ended, items are
// dropped silently.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/channel.h"

namespace lw::server {

struct WsItem {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  // The message bytes start at `offset`, so a received host frame is passed on
  // without its leading sid bytes and without copying it again.
  std::string bytes;
  std::size_t offset = 0;

  std::string_view payload() const { return std::string_view(bytes).substr(offset); }

  static WsItem text(std::string s) { return {Kind::Text, std::move(s), 0}; }
  static WsItem binary(std::string s, std::size_t offset = 0) {
    return {Kind::Binary, std::move(s), offset};
  }
  // A close frame without status code or reason; the writer ends after it.
  static WsItem close() { return {Kind::Close, {}, 0}; }
};

using SocketSender = lw::Sender<WsItem>;
using SocketReceiver = lw::Receiver<WsItem>;

inline std::pair<SocketSender, SocketReceiver> socket_queue() { return lw::channel<WsItem>(); }

}  // namespace lw::server
