#include "p2p/host_listener.h"

#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/log.h"
#include "p2p/offer_check.h"
#include "p2p/recent_offers.h"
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

// Offers dropped for want of a slot are reported at most this often.
constexpr auto kDropReportEvery = std::chrono::seconds(10);

// What the listener keeps between offers. Anyone who knows a host's id can
// post offers on its topic; each session holds a peer connection with its own
// threads, so only so many run at a time.
struct OfferGate {
  explicit OfferGate(const SlotLimits& limits) : slots(SessionSlots::make(limits)) {}
  std::shared_ptr<SessionSlots> slots;
  RecentOffers recent;
  std::uint64_t dropped_for_slots = 0;
  std::chrono::steady_clock::time_point last_report{};
};

void handle_message(const std::string& text, const P2pListenTarget& target, asio::any_io_executor io,
                    const std::shared_ptr<const ListenerServices>& services, OfferGate& gate) {
  auto envelope = decode_signal_payload(text);
  if (!envelope || envelope->t != "offer") return;  // not an offer: nothing to serve
  if (!is_acceptable_offer(*envelope)) {
    log()->debug("p2p: offer dropped: its reply topic or session description is not usable");
    return;
  }
  auto facts = check_offer_sdp(envelope->sdp);
  if (!facts) {
    log()->debug("p2p: offer dropped: {}", facts.error());
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!gate.recent.first_sighting(envelope->reply, facts->ice_credentials, now)) {
    log()->debug("p2p: offer dropped: served already");
    return;
  }
  auto slot = gate.slots->try_take(now);
  if (!slot) {
    ++gate.dropped_for_slots;
    if (now - gate.last_report >= kDropReportEvery) {
      log()->warn("p2p: offer dropped: {} direct sessions are running already ({} offers dropped so)",
                  gate.slots->limits().sessions, gate.dropped_for_slots);
      gate.last_report = now;
    }
    return;
  }
  start_p2p_session(io, std::move(*envelope),
                    ChannelTarget{target.host_id, target.viewer_address, target.direct_token}, services,
                    std::move(*slot));
}

}  // namespace

void start_p2p_session(asio::any_io_executor io, Envelope offer, ChannelTarget target,
                       std::shared_ptr<const ListenerServices> services, SlotLease slot) {
  auto strand = asio::make_strand(io);
  asio::co_spawn(
      strand,
      [offer = std::move(offer), target = std::move(target), services,
       slot = std::move(slot)]() mutable -> asio::awaitable<void> {
        auto result = co_await p2p_session(std::move(offer), std::move(target), services->session, std::move(slot));
        if (!result) log()->warn("p2p session failed: {}", lw::printable(result.error()));
      },
      [](std::exception_ptr e) {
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
  OfferGate gate(services->slots);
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
        handle_message(*text, *current, io, services, gate);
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
