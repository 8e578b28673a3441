// The host's one queue of messages for the rendezvous server. The video and
// input threads put their items here; the server session sends them in order.
// It outlives each connection, so items queued while offline go out with the
// next session.
//
// Frames count against a byte limit; events never do. When the server takes
// frames more slowly than the screen makes them (a viewer whose acks stall, a
// server that stops reading), frames are held back or dropped, never the
// events, and the queue stays within the limit plus a few small messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/buffer_pool.h"
#include "core/byte_budget.h"
#include "core/channel.h"
#include "protocol/messages.h"

namespace lw::screen {

// What the screen module hands the server session: a frame or a host event
// for one viewer. The session alone puts them on the wire: it writes a frame's
// sid prefix into the room left for it and wraps an event in its to_viewer
// envelope.
struct OutgoingItem {
  enum class Kind {
    Frame,  // `frame`: kSidPrefixSize bytes of room, then the binary frame
    Event,  // `event`
    End,    // the viewer's session must end, telling it `reason`
  };
  Kind kind = Kind::Event;
  // Goes back to the streamer's pool once the item is dropped, after the
  // socket has sent it.
  lw::PooledBuffer frame;
  protocol::HostEvent event;
  // Why the session ends (End only).
  std::string reason;
  // The viewer the item is for; lets the session drop items of viewers that
  // are no longer admitted.
  std::uint32_t sid = 0;
  // A frame's bytes, counted against the frame limit while the item exists.
  lw::BudgetTicket ticket;
  // A frame's sequence number, for the trace of when it was sent.
  std::uint32_t seq = 0;

  static OutgoingItem frame_for(std::uint32_t sid, lw::PooledBuffer room_then_frame, std::uint32_t seq = 0) {
    OutgoingItem item;
    item.kind = Kind::Frame;
    item.frame = std::move(room_then_frame);
    item.sid = sid;
    item.seq = seq;
    return item;
  }
  static OutgoingItem event_for(std::uint32_t sid, protocol::HostEvent event) {
    OutgoingItem item;
    item.kind = Kind::Event;
    item.event = std::move(event);
    item.sid = sid;
    return item;
  }
  static OutgoingItem end_for(std::uint32_t sid, std::string reason) {
    OutgoingItem item;
    item.kind = Kind::End;
    item.reason = std::move(reason);
    item.sid = sid;
    return item;
  }
};

using OutgoingReceiver = lw::Receiver<OutgoingItem>;

inline constexpr std::size_t kDefaultOutgoingFrameBytes = std::size_t{64} << 20;

class OutgoingSender {
 public:
  OutgoingSender() = default;
  // A queue without a frame limit (tests that drain it themselves).
  OutgoingSender(lw::Sender<OutgoingItem> tx) : tx_(std::move(tx)) {}  // NOLINT: implicit on purpose
  OutgoingSender(lw::Sender<OutgoingItem> tx, lw::ByteBudget frames) : tx_(std::move(tx)), frames_(std::move(frames)) {}

  // Queues an item; frames go through send_frame's check.
  bool send(OutgoingItem item) const {
    if (item.kind == OutgoingItem::Kind::Frame) return send_frame(std::move(item));
    return tx_.send(std::move(item));
  }

  // False when the frame was dropped: the queue's frames already fill the
  // limit, or the receiver is gone.
  bool send_frame(OutgoingItem item) const {
    if (frames_) {
      auto ticket = frames_->try_take(item.frame.size());
      if (!ticket) return false;
      item.ticket = std::move(*ticket);
    }
    return tx_.send(std::move(item));
  }

  // Whether a new frame may be made now; a streamer holds its frames back
  // (the changes stay pending) while this is false.
  bool room_for_frames() const { return !frames_ || !frames_->full(); }

  bool receiver_alive() const { return tx_.receiver_alive(); }
  explicit operator bool() const { return static_cast<bool>(tx_); }

 private:
  lw::Sender<OutgoingItem> tx_;
  std::optional<lw::ByteBudget> frames_;
};

// The host's queue with its frame limit.
inline std::pair<OutgoingSender, OutgoingReceiver> outgoing_queue(std::size_t frame_limit = kDefaultOutgoingFrameBytes) {
  auto [tx, rx] = lw::channel<OutgoingItem>();
  return {OutgoingSender(std::move(tx), lw::ByteBudget(frame_limit)), std::move(rx)};
}

}  // namespace lw::screen
