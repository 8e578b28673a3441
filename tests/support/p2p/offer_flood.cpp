#include "support/p2p/offer_flood.h"

#include <chrono>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "p2p/signal_payload.h"
#include "p2p/topics.h"
#include "p2p/webrtc_peer.h"
#include "protocol/hashes.h"

namespace lw::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::vector<std::string> dead_offer_sdps(int n) {
  std::vector<std::string> out;
  asio::io_context io;
  auto strand = asio::make_strand(io);
  p2p::PeerOptions o;
  o.local_addresses = {"127.0.0.1"};
  auto fut = asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      auto peer = p2p::WebRtcPeer::create(strand, o);
      if (!peer) co_return;
      auto sdp = co_await (*peer)->offer("tq", 3s);
      co_await (*peer)->close();
      if (sdp) out.push_back(*sdp);
    }
  }, asio::use_future);
  io.run();
  fut.get();
  return out;
}

OfferFlood::OfferFlood(TopicServiceStandIn& service, std::string topic, std::vector<std::string> offers,
                       Options options)
    : service_(service), topic_(std::move(topic)), offers_(std::move(offers)), options_(options),
      thread_([this](std::stop_token stop) { run(stop); }) {}

OfferFlood::~OfferFlood() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

OfferFlood::Counts OfferFlood::counts() const { return {invalid_.load(), replayed_.load(), minted_.load()}; }

bool OfferFlood::is_ours(const std::string& topic) const {
  std::lock_guard lock(mu_);
  return replies_.contains(topic);
}

std::string OfferFlood::next_offer(std::uint64_t n, bool mint) {
  const std::string& real = offers_[n % offers_.size()];
  auto payload = [this](const std::string& reply, const std::string& sdp, const char* t = "offer") {
    std::lock_guard lock(mu_);
    replies_.insert(reply);
    return p2p::encode_signal_payload({t, reply, sdp, ""});
  };
  if (mint) {
    ++minted_;
    std::string sdp = std::regex_replace(real, std::regex("a=ice-ufrag:[^\r\n]*"), "a=ice-ufrag:" + protocol::random_hex(4));
    sdp = std::regex_replace(sdp, std::regex("a=ice-pwd:[^\r\n]*"), "a=ice-pwd:" + protocol::random_hex(16));
    return payload(p2p::new_reply_topic(), sdp);
  }
  // Four in ten are invalid, in turn each kind; the rest replay real offers.
  if (n % 10 < 4) {
    ++invalid_;
    switch ((n / 10 * 4 + n % 10) % 8) {
      case 0: return "not a payload";
      case 1: return "tq1:!!!!";
      case 2: return payload(p2p::new_reply_topic(), real, "answer");
      case 3: return payload("tqp-" + protocol::random_hex(12), real);
      case 4: return payload("tqr-ab/cd", real);
      case 5: return payload(p2p::new_reply_topic(), "garbage");
      case 6: return payload(p2p::new_reply_topic(), std::regex_replace(real, std::regex("m=application"), "m=audio"));
      default: return payload(p2p::new_reply_topic(), std::regex_replace(real, std::regex("a=fingerprint:[^\r\n]*\r?\n"), ""));
    }
  }
  ++replayed_;
  return payload(p2p::new_reply_topic(), real);
}

void OfferFlood::run(std::stop_token stop) {
  const auto step = std::chrono::microseconds(1'000'000 / std::max(1, options_.per_second));
  auto next = std::chrono::steady_clock::now();
  double mint_credit = 0;
  for (std::uint64_t n = 0; !stop.stop_requested(); ++n) {
    mint_credit += options_.minted_per_second / std::max(1, options_.per_second);
    const bool mint = mint_credit >= 1;
    if (mint) mint_credit -= 1;
    service_.publish(topic_, next_offer(n, mint));
    next += step;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace lw::test
