// The sending end of one server websocket's outgoing queue. Every part of the
// server writes to a socket only by queueing here; the socket's writer sends the
// items in order. Queueing never blocks; once the writer has ended, items are
// dropped silently.
//
// The queue holds at most its byte limit: a peer that stops reading must not
// decide how much the server holds. The first item that would go over the
// limit is dropped, nothing more is queued, and the queue's overflow action
// runs once (the server closes the socket, which ends its session like a
// broken connection).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/byte_budget.h"
#include "core/channel.h"
#include "server/loop_socket.h"

namespace lw::server {

struct WsItem {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  // The message bytes start at `offset`, so a received host frame is passed on
  // without its leading sid bytes and without copying it again.
  std::string bytes;
  std::size_t offset = 0;
  // Counts `bytes` against the queue's limit while the item exists.
  lw::BudgetTicket ticket;

  std::string_view payload() const { return std::string_view(bytes).substr(offset); }

  static WsItem text(std::string s) { return {Kind::Text, std::move(s), 0, {}}; }
  static WsItem binary(std::string s, std::size_t offset = 0) { return {Kind::Binary, std::move(s), offset, {}}; }
  // A close frame without status code or reason; the writer ends after it.
  static WsItem close() { return {Kind::Close, {}, 0, {}}; }
};

using SocketReceiver = lw::Receiver<WsItem>;

// What a socket's queue may hold, and what to do once it would hold more.
struct SocketQueueLimit {
  std::size_t max_bytes = std::size_t{64} << 20;
  std::function<void()> on_overflow;  // any thread; runs once
};

class SocketSender {
 public:
  SocketSender() = default;

  // Queues an item; false when it was dropped (writer gone or queue over its limit).
  bool send(WsItem item) const {
    if (!guard_) return false;
    auto ticket = guard_->budget.try_take(item.bytes.size());
    if (!ticket || guard_->overflowed.load(std::memory_order_relaxed)) {
      overflow();
      return false;
    }
    item.ticket = std::move(*ticket);
    return tx_.send(std::move(item));
  }

  bool receiver_alive() const { return tx_.receiver_alive(); }
  explicit operator bool() const { return static_cast<bool>(tx_); }

  // Bytes queued now (for tests and logs).
  std::size_t queued_bytes() const { return guard_ ? guard_->budget.used() : 0; }

  // The loop of the socket this queue feeds; none for a queue without a socket.
  std::shared_ptr<ConnectionLoop> loop() const { return guard_ ? guard_->loop : nullptr; }

 private:
  struct Guard {
    Guard(SocketQueueLimit l, std::shared_ptr<ConnectionLoop> where)
        : budget(l.max_bytes), on_overflow(std::move(l.on_overflow)), loop(std::move(where)) {}
    lw::ByteBudget budget;
    std::function<void()> on_overflow;
    std::shared_ptr<ConnectionLoop> loop;
    std::atomic<bool> overflowed{false};
  };

  void overflow() const {
    if (guard_->overflowed.exchange(true)) return;
    if (guard_->on_overflow) guard_->on_overflow();
  }

  friend std::pair<SocketSender, SocketReceiver> socket_queue(SocketQueueLimit limit,
                                                              std::shared_ptr<ConnectionLoop> loop);
  SocketSender(lw::Sender<WsItem> tx, std::shared_ptr<Guard> guard) : tx_(std::move(tx)), guard_(std::move(guard)) {}

  lw::Sender<WsItem> tx_;
  std::shared_ptr<Guard> guard_;
};

inline std::pair<SocketSender, SocketReceiver> socket_queue(SocketQueueLimit limit = {},
                                                             std::shared_ptr<ConnectionLoop> loop = nullptr) {
  auto [tx, rx] = lw::channel<WsItem>();
  auto guard = std::make_shared<SocketSender::Guard>(std::move(limit), std::move(loop));
  return {SocketSender(std::move(tx), std::move(guard)), std::move(rx)};
}

}  // namespace lw::server
