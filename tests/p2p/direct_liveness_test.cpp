// Direct viewers in processes of their own, killed or frozen in the middle of a
// session: the host's direct path notices and ends the session as a relayed one
// ends (the host hears viewer_left, the audit log says session_end), and the
// session's slot is free for the next viewer.
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "p2p/direct_path_host.h"
#include "p2p/topic_service.h"
#include "p2p/topics.h"
#include "support/p2p/topic_service_stand_in.h"
#include "support/process.h"
#include "support/server/peers.h"
#include "support/server/test_server.h"

namespace lw::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

using Viewer = std::unique_ptr<test::Process>;

// A real server with a scripted host on it, the topic-service stand-in and the
// host's direct path listening for that host.
class DirectRoad {
 public:
  explicit DirectRoad(std::function<void(DirectSessionServices&)> tune = {})
      : host_(test::TestHost::connect(server_.port())), direct_([this, tune](asio::any_io_executor blocking) {
          const std::string base = topics_.url();
          ListenerServices s;
          s.subscribe = [base](const std::string& topic) { return start_subscription_at(base, topic); };
          s.session.ice_servers = [] { return std::vector<IceServer>{}; };
          s.session.relay_url = [] { return std::string(); };
          s.session.post_signal = [base](const std::string& topic, const std::string& payload) {
            return post_to_topic(base, topic, payload);
          };
          s.session.blocking = blocking;
          s.session.local_addresses = {"127.0.0.1"};
          if (tune) tune(s.session);
          return s;
        }) {
    direct_.set_target({host_.id, "ws://127.0.0.1:" + std::to_string(server_.port()) + "/ws/viewer"});
    if (!topics_.wait_for_subscribe_requests(p2p_topic(host_.id), 1)) throw std::runtime_error("no subscription");
  }

  // Starts `n` viewer processes at once and admits every one that asks: the
  // viewers, and the sids of those that were admitted (and heard so).
  std::pair<std::vector<Viewer>, std::set<std::uint32_t>> admit(int n) {
    std::vector<Viewer> viewers;
    for (int i = 0; i < n; ++i) {
      viewers.push_back(std::make_unique<test::Process>(
          LW_DIRECT_VIEWER, std::vector<std::string>{host_.id, json{{"t", "connect"}, {"id", host_.id}}.dump()},
          std::map<std::string, std::string>{{"OSTRANE_SIGNAL_URL", topics_.url()},
                                             {"LANTERNWICK_ICE_ADDRESSES", "127.0.0.1"}}));
    }
    std::set<std::uint32_t> sids;
    for (int i = 0; i < n; ++i) {
      const auto incoming = next_of("incoming", 30s);
      if (!incoming.is_object()) break;
      const auto sid = incoming.value("sid", 0u);
      host_.ws->send_text(
          json{{"t", "accept"}, {"sid", sid}, {"width", 64}, {"height", 64}, {"name", "pc"}, {"os", "x"}}.dump());
      sids.insert(sid);
    }
    for (auto& v : viewers) {
      if (v->wait_out(std::regex("^(text \\d+|failed.*)$"), 30s).str(1).starts_with("failed")) {
        ADD_FAILURE() << "a viewer did not get in: " << v->out_text();
      }
    }
    return {std::move(viewers), std::move(sids)};
  }

  // The next message of type `t` the host gets (others are skipped); null on time-out.
  json next_of(const std::string& t, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto m = host_.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (m.is_object() && m.value("t", "") == t) return m;
    }
    return nullptr;
  }

  // Waits (at most `limit` from `since`) for viewer_left of every one of `sids`;
  // the seconds each took, for those that left.
  std::map<std::uint32_t, double> until_left(const std::set<std::uint32_t>& sids, Clock::time_point since,
                                             Clock::duration limit) {
    std::map<std::uint32_t, double> left;
    const auto deadline = since + limit;
    while (left.size() < sids.size() && Clock::now() < deadline) {
      auto m = next_of("viewer_left", deadline - Clock::now());
      if (!m.is_object() || !sids.contains(m.value("sid", 0u))) continue;
      left[m.value("sid", 0u)] = std::chrono::duration<double>(Clock::now() - since).count();
    }
    return left;
  }

  // The sids the audit log names for `event`.
  std::set<std::uint32_t> audited(const std::string& event) {
    std::set<std::uint32_t> out;
    std::ifstream in(server_.data_dir() / "audit.log");
    std::string line;
    while (std::getline(in, line)) {
      auto e = json::parse(line, nullptr, false);
      if (e.is_object() && e.value("event", "") == event) out.insert(e.value("sid", 0u));
    }
    return out;
  }

  test::TestHost& host() { return host_; }

 private:
  test::TestServer server_;
  test::TopicServiceStandIn topics_;
  test::TestHost host_;
  DirectPathHost direct_;
};

// As shipped: one viewer killed, one frozen, at the same moment.
TEST(DirectLiveness, VanishedViewersSessionsEndWithin30Seconds) {
  DirectRoad road;
  auto [viewers, sids] = road.admit(2);
  ASSERT_EQ(sids.size(), 2u);
  const auto gone = Clock::now();
  viewers[0]->signal(SIGKILL);
  viewers[1]->signal(SIGSTOP);
  auto left = road.until_left(sids, gone, 30s);
  for (auto [sid, took] : left) std::printf("session %u: viewer_left %.1f s after the viewer vanished\n", sid, took);
  EXPECT_EQ(left.size(), 2u) << "viewer_left within 30 s";
  auto ended = road.audited("session_end");
  for (auto sid : sids) EXPECT_TRUE(ended.contains(sid)) << "session_end of " << sid;
}

// With a short consent timer: nineteen vanished viewers in a row (a few at a
// time) free their slots, so a twentieth gets in (the server takes no more than
// twenty connects a minute from one address), and a viewer that stays but says
// nothing keeps its session.
TEST(DirectLiveness, VanishedViewersGiveTheirSlotsBack) {
  DirectRoad road([](DirectSessionServices& s) { s.liveness = {200ms, 1500ms}; });
  for (int batch : {5, 5, 5, 4}) {
    SCOPED_TRACE("a batch of " + std::to_string(batch));
    auto [viewers, sids] = road.admit(batch);
    ASSERT_EQ(sids.size(), std::size_t(batch));
    const auto gone = Clock::now();
    for (std::size_t i = 0; i < viewers.size(); ++i) viewers[i]->signal(i % 2 ? SIGSTOP : SIGKILL);
    EXPECT_EQ(road.until_left(sids, gone, 20s).size(), sids.size());
  }
  auto [viewers, sids] = road.admit(1);
  ASSERT_EQ(sids.size(), 1u) << "a new viewer gets in";
  EXPECT_TRUE(road.until_left(sids, Clock::now(), 4s).empty()) << "a quiet live viewer keeps its session";
}

// A viewer that stops reading while the host has megabytes for it: the send
// that cannot go on gives up at its deadline and the session ends.
TEST(DirectLiveness, ViewerThatStopsReadingLosesItsSessionAtTheSendDeadline) {
  DirectRoad road([](DirectSessionServices& s) {
    s.liveness = {5s, 120s};  // out of the way: the send deadline ends it
    s.send_stall_limit = 2s;
  });
  auto [viewers, sids] = road.admit(1);
  ASSERT_EQ(sids.size(), 1u);
  const auto sid = *sids.begin();
  viewers[0]->signal(SIGSTOP);
  const auto stopped = Clock::now();
  // Frames for the viewer, 6 MiB in all: more than the channel may buffer, less
  // than the server queues for one viewer socket.
  std::string frame(4 + 256 * 1024, 'f');
  for (int b = 0; b < 4; ++b) frame[b] = static_cast<char>((sid >> (8 * b)) & 0xff);
  for (int i = 0; i < 24; ++i) road.host().ws->send_binary(frame);
  auto left = road.until_left(sids, stopped, 30s);
  ASSERT_EQ(left.size(), 1u) << "viewer_left";
  std::printf("viewer_left %.1f s after the viewer stopped reading\n", left[sid]);
}

}  // namespace
}  // namespace lw::p2p
