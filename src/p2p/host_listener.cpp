#include "p2p/host_listener.h"

#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/log.h"
#include "p2p/topics.h"

namespace lw::p2p {

namespace {

namespace asio = boost::asio;

std::shared_ptr<spdlog::logger> log() { return lw::logger("ostrane_host::p2p"); }

// Wakes the listener for a message, the subscription's end or a new target.
// Shared with the wakers, which may fire after the listener moved on.
struct Wake {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;

  void wake() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_one();
  }
};

// Anyone who knows a host's id can post offers on its topic; each session holds
// a peer connection with its own threads, so only this many run at a time.
std::atomic<int> live_sessions{0};

void handle_message(const std::string& text, const P2pListenTarget& target, asio::any_io_executor io,
                    const std::shared_ptr<const ListenerServices>& services) {
  auto envelope = decode_signal_payload(text);
  if (!envelope || envelope->t != "offer") return;  // not an offer: nothing to serve
  if (!is_acceptable_offer(*envelope)) {
    log()->warn("p2p: offer dropped: its reply topic or session description is not usable");
    return;
  }
  start_p2p_session(io, std::move(*envelope), target.viewer_address, services);
}

}  // namespace

void start_p2p_session(asio::any_io_executor io, Envelope offer, std::string viewer_address,
                       std::shared_ptr<const ListenerServices> services) {
  if (live_sessions.fetch_add(1) >= kMaxLiveSessions) {
    live_sessions.fetch_sub(1);
    log()->warn("p2p: offer dropped: {} direct sessions are running already", kMaxLiveSessions);
    return;
  }
  auto strand = asio::make_strand(io);
  asio::co_spawn(
      strand,
      [offer = std::move(offer), viewer_address = std::move(viewer_address),
       services]() mutable -> asio::awaitable<void> {
        auto result = co_await p2p_session(std::move(offer), std::move(viewer_address), services->session);
        if (!result) log()->warn("p2p session failed: {}", lw::printable(result.error()));
      },
      [](std::exception_ptr e) {
        live_sessions.fetch_sub(1);
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log()->warn("p2p session failed: {}", ex.what());
        }
      });
}

void run_p2p_listener(ListenTargetWatch target, asio::any_io_executor io,
                      std::shared_ptr<const ListenerServices> services) {
  for (;;) {
    std::optional<P2pListenTarget> current = target.borrow();
    if (!current) {
      if (!target.changed()) return;  // the writer went away
      continue;
    }
    const std::string topic = p2p_topic(current->host_id);
    log()->info("p2p: listening for partners on {}", topic);
    Subscription feed = services->subscribe(topic);
    auto wake = std::make_shared<Wake>();
    for (;;) {
      RecvStatus status;
      if (auto text = feed.messages().try_recv(&status)) {
        handle_message(*text, *current, io, services);
        continue;
      }
      if (status == RecvStatus::Closed) break;  // the subscription ended: subscribe again
      if (target.has_changed()) break;          // a new registration
      if (!target.sender_alive()) return;       // the subscription stops as it goes
      {
        std::lock_guard lock(wake->mu);
        wake->woken = false;
      }
      feed.messages().set_waker([wake] { wake->wake(); });
      target.set_waker([wake] { wake->wake(); });
      std::unique_lock lock(wake->mu);
      wake->cv.wait(lock, [&] { return wake->woken; });
    }
  }
}

}  // namespace lw::p2p
