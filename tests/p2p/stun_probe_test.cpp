// Which STUN server answers: a real binding responder on loopback (built with
// libnice's STUN messages), a socket that never answers, and an address that is
// not one; and names that a name server never answers, which hold up neither
// the other servers nor the probe's end.
#include "p2p/stun_probe.h"

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <stun/stunagent.h>

#include "core/stop_scope.h"
#include "net/net_namespaces_guard.h"

namespace lw::p2p {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// Answers every binding request with the sender's address, until destroyed;
// one made holding keeps its answers until released.
class StunResponder {
 public:
  explicit StunResponder(const char* address = "127.0.0.1", bool holding = false)
      : socket_(io_, udp::endpoint(asio::ip::make_address(address), 0)), holding_(holding) {
    stun_agent_init(&agent_, kKnown, STUN_COMPATIBILITY_RFC5389,
                    StunAgentUsageFlags(STUN_AGENT_USAGE_USE_FINGERPRINT | STUN_AGENT_USAGE_IGNORE_CREDENTIALS));
    receive();
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~StunResponder() { io_.stop(); }
  std::string url() const {
    const auto at = socket_.local_endpoint();
    return "stun:" + at.address().to_string() + ":" + std::to_string(at.port());
  }

  // Whether a request came within `wait`.
  bool wait_for_request(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    return seen_cv_.wait_for(lock, wait, [&] { return requests_ > 0; });
  }
  // Sends the answers held so far, and answers at once from now on.
  void release() {
    asio::post(io_, [this] {
      holding_ = false;
      for (auto& [to, answer] : held_) socket_.send_to(asio::buffer(answer), to);
      held_.clear();
    });
  }

 private:
  void receive() {
    socket_.async_receive_from(asio::buffer(in_), from_, [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      StunMessage request, response;
      if (stun_agent_validate(&agent_, &request, in_.data(), n, nullptr, nullptr) == STUN_VALIDATION_SUCCESS &&
          stun_agent_init_response(&agent_, &response, out_.data(), out_.size(), &request)) {
        sockaddr_storage address{};
        std::memcpy(&address, from_.data(), from_.size());
        stun_message_append_xor_addr(&response, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, &address, from_.size());
        if (std::size_t len = stun_agent_finish_message(&agent_, &response, nullptr, 0)) {
          if (holding_) held_.emplace_back(from_, std::vector<std::uint8_t>(out_.begin(), out_.begin() + len));
          else socket_.send_to(asio::buffer(out_.data(), len), from_);
        }
        {
          std::lock_guard lock(mu_);
          ++requests_;
        }
        seen_cv_.notify_all();
      }
      receive();
    });
  }

  static constexpr std::uint16_t kKnown[] = {0};
  asio::io_context io_;
  udp::socket socket_;
  udp::endpoint from_;
  StunAgent agent_;
  std::array<std::uint8_t, 1500> in_{}, out_{};
  bool holding_;  // on the responder's loop
  std::vector<std::pair<udp::endpoint, std::vector<std::uint8_t>>> held_;
  std::mutex mu_;
  std::condition_variable seen_cv_;
  int requests_ = 0;
  std::jthread thread_;
};

TEST(StunProbe, ThoseThatAnswerComeFirst) {
  StunResponder answering;
  asio::io_context io;
  udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string quiet = "stun://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  const std::string broken = "stun:no-port";
  struct Case {
    std::vector<std::string> urls, expected;
  };
  const std::vector<Case> cases = {
      {{quiet, answering.url()}, {answering.url(), quiet}},
      {{answering.url(), quiet}, {answering.url(), quiet}},
      {{broken, quiet, answering.url()}, {answering.url(), broken, quiet}},
      {{quiet}, {quiet}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(answering_stun_first(c.urls, 500ms), c.expected);
}

// With a long deadline: it ends once no server is left that could still answer.
TEST(StunProbe, ReturnsOnceNothingIsLeftToWaitFor) {
  StunResponder answering;
  // A label over 63 characters: refused before any name server is asked.
  const std::string unresolvable = "stun:" + std::string(70, 'a') + ".test:3478";
  const std::string broken = "stun:no-port";
  struct Case {
    const char* what;
    std::vector<std::string> urls, expected;
  };
  const Case cases[] = {
      {"no server", {}, {}},
      {"no usable address", {broken}, {broken}},
      {"every name unresolvable", {unresolvable, broken}, {unresolvable, broken}},
      {"one answered, the other unresolvable", {unresolvable, answering.url()}, {answering.url(), unresolvable}},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(answering_stun_first(c.urls, 30s), c.expected) << c.what;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 10s) << c.what << ": took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
  }
}

// Offline: side B has no route beyond its own network, so the request to a
// server given by address is refused at once and nothing leaves.
TEST(StunProbe, ReturnsOnceNoRequestCanBeSent) {
  LW_NETNS_PAIR_OR_SKIP(pair);
  pair->run_in(test::NetNamespacePair::B, [] {
    const std::vector<std::string> urls = {"stun:192.0.2.1:3478"};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(answering_stun_first(urls, 30s), urls);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 10s) << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  });
}

// Datagrams the side could not send for want of a route, as its kernel counts them.
long unrouted_datagrams(const test::NetNamespacePair& pair, test::NetNamespacePair::Side side) {
  long count = -1;
  pair.run_in(side, [&count] {
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string names, values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
      if (!names.starts_with("Ip:")) continue;
      std::istringstream n(names), v(values);
      std::string name, value;
      while (n >> name && v >> value)
        if (name == "OutNoRoutes") count = std::stol(value);
    }
  });
  return count;
}

// The resend halfway is refused (the route went after the first request left):
// the answer to the first request, late as it is, still counts.
TEST(StunProbe, AnAnswerToTheFirstRequestCountsAfterARefusedResend) {
  LW_NETNS_PAIR_OR_SKIP(pair);
  using Side = test::NetNamespacePair::Side;
  std::optional<StunResponder> late;  // on side A, holding its answer
  pair->run_in(Side::A, [&late] { late.emplace(test::NetNamespacePair::kAddressA, true); });
  const std::string broken = "stun:no-port";
  const std::vector<std::string> urls = {broken, late->url()};
  std::vector<std::string> ordered;
  // Resent after half of this, which leaves the other half for the answer.
  std::thread probe = pair->spawn_in(Side::B, [&] { ordered = answering_stun_first(urls, 20s); });
  const std::string link_route = "10.211.0.0/24";
  const bool asked = late->wait_for_request(10s);
  const long unrouted = unrouted_datagrams(*pair, Side::B);
  const bool route_gone = asked && pair->ip(Side::B, "route del " + link_route).ok();
  bool resend_refused = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       route_gone && !resend_refused && std::chrono::steady_clock::now() < deadline;) {
    resend_refused = unrouted_datagrams(*pair, Side::B) > unrouted;
    if (!resend_refused) std::this_thread::sleep_for(20ms);
  }
  if (route_gone) {
    EXPECT_TRUE(pair->ip(Side::B, "route add " + link_route + " dev " + pair->interface(Side::B)).ok());
  }
  late->release();
  probe.join();
  ASSERT_TRUE(asked) << "the first request never came";
  ASSERT_TRUE(route_gone);
  ASSERT_TRUE(resend_refused) << "the resend was never refused";
  EXPECT_EQ(ordered, (std::vector<std::string>{late->url(), broken}));
}

TEST(StunProbe, NamesNoOneAnswersForHoldNothingUp) {
  LW_NETNS_PAIR_OR_SKIP(pair);
  ASSERT_TRUE(pair->silence_name_server(test::NetNamespacePair::A).ok());
  pair->run_in(test::NetNamespacePair::A, [] {
    StunResponder answering;  // on this namespace's loopback, found through /etc/hosts
    const std::string by_name = "stun:localhost:" + answering.url().substr(answering.url().rfind(':') + 1);
    const std::string hangs = "stun:stun.hangs.test:19302", also_hangs = "stun://stun2.hangs.test:3478";
    struct Case {
      const char* what;
      std::vector<std::string> urls, expected;
      std::chrono::milliseconds stop_after;  // zero: no stop
    };
    const Case cases[] = {
        {"every name hangs", {hangs, also_hangs}, {hangs, also_hangs}, 0ms},
        {"a name that hangs before one that answers", {hangs, by_name}, {by_name, hangs}, 0ms},
        {"stopped while every name hangs", {hangs, also_hangs}, {hangs, also_hangs}, 300ms},
    };
    for (const auto& c : cases) {
      const auto wait = c.stop_after > 0ms ? 20s : 1500ms;
      std::stop_source stop;
      std::jthread stopper;
      if (c.stop_after > 0ms) {
        stopper = std::jthread([&stop, after = c.stop_after](std::stop_token cancelled) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          if (!cv.wait_for(lock, cancelled, after, [] { return false; })) stop.request_stop();
        });
      }
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::string> ordered;
      {
        const StopScope scope(stop.get_token());
        ordered = answering_stun_first(c.urls, wait);
      }
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(ordered, c.expected) << c.what;
      // Waiting for the name server took ten seconds; a busy machine adds seconds.
      const auto limit = (c.stop_after > 0ms ? c.stop_after : wait) + 4s;
      EXPECT_LT(took, limit) << c.what << ": took "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
  });
}

}  // namespace
}  // namespace lw::p2p
