// Peers that flood, stop reading, freeze or never prove anything, against the
// server program in a process of its own, so that its resident memory is what
// is measured: the offender's socket is closed (or its flood dropped), the
// server's memory stays within its limits plus a small constant, and every
// other session keeps flowing.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "server/audit.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/server/http_client.h"
#include "support/wait_for.h"
#include "support/server/peers.h"
#include "support/server/unproven_peers.h"
#include "support/temp_dir.h"

namespace lw::server {
namespace {

using nlohmann::json;
using test::TestHost;
using test::TestViewer;
using namespace std::chrono_literals;

constexpr std::size_t kQueueMb = 8;
constexpr std::size_t kMb = 1u << 20;

// A /proc/<pid>/status figure in bytes ("VmRSS", "VmHWM").
std::size_t proc_bytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

std::string frame_for(std::uint32_t sid, std::size_t size) {
  std::string out(4 + size, 'f');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((sid >> (8 * i)) & 0xff);
  return out;
}

// Next message of a given type, skipping others; null JSON when none came.
json next_of(test::WsClient& ws, const std::string& type, std::chrono::milliseconds timeout = test::kPatience) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto m = ws.recv(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (m.is_closed()) return nullptr;
    auto j = test::as_json(m);
    if (j.is_object() && j.value("t", "") == type) return j;
  }
  return nullptr;
}

bool ended(test::WsClient& ws, std::chrono::milliseconds timeout = test::kPatience) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (ws.recv(200ms).is_closed()) return true;
  }
  return false;
}

using test::wait_for;

// The server program, started by each suite with its own settings, with a
// well-behaved host and an admitted viewer in session.
class ServerWithASession : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env) {
    env.emplace("OSTRANE_ADMIN_TOKEN", "t");
    server.emplace(LW_PROGRAM,
                   std::vector<std::string>{"server", "--listen", "127.0.0.1:0", "--data", (dir.path() / "data").string()},
                   std::move(env));
    auto m = server->wait_err(std::regex("listening on http://127\\.0\\.0\\.1:(\\d+)"));
    ASSERT_FALSE(m.empty()) << "server did not start: " << server->err_text();
    port = static_cast<std::uint16_t>(std::stoul(m[1]));
    good_host = TestHost::connect(port);
    auto v = TestViewer::connect(port, good_host.id);
    good_sid = good_host.next().value("sid", 0u);
    good_host.ws->send_text(
        json{{"t", "accept"}, {"sid", good_sid}, {"width", 8}, {"height", 8}, {"name", "a"}, {"os", "x"}}.dump());
    good_viewer = std::move(v);
    ASSERT_EQ(good_viewer.next().value("t", ""), "accepted");
    expect_good_session_flows();
    baseline = proc_bytes(server->pid(), "VmRSS");
  }

  // A frame and a message from the well-behaved viewer go through.
  void expect_good_session_flows() {
    good_host.ws->send_binary(frame_for(good_sid, 1000));
    auto frame = good_viewer.ws->recv();
    EXPECT_TRUE(frame.is_binary());
    good_viewer.ws->send_text(R"({"t":"ack","seq":1})");
    EXPECT_EQ(next_of(*good_host.ws, "from_viewer").value("sid", 0u), good_sid);
  }

  void expect_memory_bounded() {
    // Peak resident memory: the queue limit, the largest messages read at once
    // and a constant; without limits these floods hold 100 MB and more. Under
    // AddressSanitizer resident memory measures its quarantine, not our limits.
    if (test::kAddressSanitizer) return;
    std::size_t peak = proc_bytes(server->pid(), "VmHWM");
    EXPECT_LT(peak, baseline + 2 * kQueueMb * kMb + 40 * kMb) << "baseline " << baseline / kMb << " MiB";
  }

  // Admits a viewer of `host`; the viewer and its sid.
  std::pair<TestViewer, std::uint32_t> admitted(TestHost& host) {
    auto v = TestViewer::connect(port, host.id);
    auto sid = next_of(*host.ws, "incoming").value("sid", 0u);
    host.ws->send_text(json{{"t", "accept"}, {"sid", sid}, {"width", 8}, {"height", 8}, {"name", "a"}, {"os", "x"}}.dump());
    EXPECT_EQ(next_of(*v.ws, "accepted").value("width", 0), 8);
    return {std::move(v), sid};
  }

  std::string audit() {
    std::string out;
    for (const auto& e : read_audit(dir.path() / "data" / "audit.log", 1000)) {
      out += e.event + "#" + (e.sid ? std::to_string(*e.sid) : "-") + "(" + e.detail + ") ";
    }
    return out;
  }

  // The audit log holds `needle` (it is written just after the messages a test waits for).
  bool audited(const std::string& needle) {
    return wait_for([&] { return audit().find(needle) != std::string::npos; });
  }

  test::TempDir dir;
  std::optional<test::Process> server;
  std::uint16_t port = 0;
  TestHost good_host;
  TestViewer good_viewer;
  std::uint32_t good_sid = 0;
  std::size_t baseline = 0;
};

class SlowPeers : public ServerWithASession {
 protected:
  // Its peers stop reading on purpose, for as long as a flood takes on a busy
  // machine: only their queues may end them, never the silence limit.
  void SetUp() override {
    start({{"LANTERNWICK_SOCKET_QUEUE_MB", std::to_string(kQueueMb)}, {"LANTERNWICK_PEER_SILENCE_SECS", "86400"}});
  }
};

TEST_F(SlowPeers, AuthFloodFromAViewerNotYetAdmittedIsDropped) {
  auto host = TestHost::connect(port);
  auto viewer = TestViewer::connect(port, host.id);
  auto sid = next_of(*host.ws, "incoming").value("sid", 0u);
  host.ws->send_text(json{{"t", "challenge"}, {"sid", sid}, {"salt", "s"}, {"nonce", "n"}, {"two_factor", false}}.dump());
  ASSERT_EQ(next_of(*viewer.ws, "challenge").value("salt", ""), "s");
  host.ws->pause_reading();  // a host that has stopped reading

  const std::string proof(900 * 1024, 'p');
  for (int i = 0; i < 150; ++i) {
    viewer.ws->send_text(json{{"t", "auth"}, {"proof", proof}}.dump());
    if (i % 10 == 9) {
      ASSERT_TRUE(viewer.ws->wait_sent());
    }
  }
  expect_good_session_flows();
  expect_memory_bounded();

  // Only the first auth reached the host; the host is still online.
  host.ws->resume_reading();
  auto auth = next_of(*host.ws, "auth");
  EXPECT_EQ(auth.value("sid", 0u), sid);
  host.ws->send_text(json{{"t", "ping"}}.dump());
  EXPECT_TRUE(next_of(*host.ws, "pong").is_object());
  EXPECT_TRUE(next_of(*host.ws, "auth", 1s).is_null());
}

TEST_F(SlowPeers, ViewerThatNeverReadsIsClosedAndItsSessionEnded) {
  auto [viewer, sid] = admitted(good_host);
  viewer.ws->pause_reading();
  for (int i = 0; i < 100; ++i) {
    good_host.ws->send_binary(frame_for(sid, kMb));
    if (i % 10 == 9) {
      ASSERT_TRUE(good_host.ws->wait_sent());
    }
  }
  // The server ends the session as for a broken connection.
  EXPECT_EQ(next_of(*good_host.ws, "viewer_left").value("sid", 0u), sid);
  expect_good_session_flows();
  expect_memory_bounded();
  viewer.ws->resume_reading();
  EXPECT_TRUE(ended(*viewer.ws));
  EXPECT_NE(audit().find("session_end#" + std::to_string(sid) + "(viewer disconnected)"), std::string::npos) << audit();
}

TEST_F(SlowPeers, HostThatNeverReadsIsClosedAndGoesOffline) {
  auto host = TestHost::connect(port);
  auto [viewer, sid] = admitted(host);
  host.ws->pause_reading();
  const std::string text(900 * 1024, 'c');
  for (int i = 0; i < 100; ++i) {
    viewer.ws->send_text(json{{"t", "clipboard"}, {"text", text}}.dump());
    // Once the host is gone the viewer's connection ends too, and what it
    // still had to send never leaves.
    if (i % 10 == 9 && !viewer.ws->wait_sent(5s)) break;
  }
  EXPECT_EQ(next_of(*viewer.ws, "closed").value("reason", ""), "Partner went offline");
  expect_good_session_flows();
  expect_memory_bounded();
  host.ws->resume_reading();
  EXPECT_TRUE(ended(*host.ws));
  EXPECT_NE(audit().find("host_offline"), std::string::npos) << audit();
}

// Clients that never prove anything, and peers that freeze: the server holds
// no more for the unproven than its budget, keeps each address to its share,
// and ends a peer that answers no ping. A small budget keeps the test short.
constexpr std::size_t kBudgetMb = 16;

class Unproven : public ServerWithASession {
 protected:
  std::string healthz() { return test::http_request(port, "GET", "/healthz").body; }
};

TEST_F(Unproven, HeldBodiesAndTrickledFirstMessagesStayWithinTheBudget) {
  // Many addresses' worth of attackers, so that the budget is what holds them.
  ASSERT_NO_FATAL_FAILURE(start({{"LANTERNWICK_UNPROVEN_BUDGET_MB", std::to_string(kBudgetMb)},
                                 {"LANTERNWICK_UNPROVEN_PER_ADDRESS", "2000"}}));
  struct Case {
    const char* attack;
    int held_bodies;
    int trickled;
  };
  for (const auto& c : std::vector<Case>{{"500 held bodies", 500, 0},
                                         {"50 trickled first messages", 0, 50},
                                         {"both at once", 500, 50}}) {
    SCOPED_TRACE(c.attack);
    const std::size_t before = proc_bytes(server->pid(), "VmRSS");
    {
      test::UnprovenPlan plan;
      plan.held_bodies = c.held_bodies;
      plan.trickled = c.trickled;
      test::UnprovenPeers attackers(port, plan);
      // Pressure enough: several budgets' worth sent, or many turned away.
      ASSERT_TRUE(wait_for([&] { return attackers.sent() >= 4 * kBudgetMb * kMb || attackers.ended() >= 200; }, 60s))
          << "sent " << attackers.sent() / kMb << " MiB, " << attackers.ended() << " ended";
      expect_good_session_flows();
      EXPECT_EQ(healthz(), "ok");
      std::size_t peak = proc_bytes(server->pid(), "VmHWM");
      if (!test::kAddressSanitizer) {
        EXPECT_LT(peak, baseline + kBudgetMb * kMb + 32 * kMb) << "baseline " << baseline / kMb << " MiB";
      }
    }
    // Once they have gone, the server is back near its start: the allocator
    // may keep some of what was held for later use, never more than that.
    // (AddressSanitizer keeps freed memory in quarantine: normal build only.)
    if (!test::kAddressSanitizer) {
      EXPECT_TRUE(wait_for([&] { return proc_bytes(server->pid(), "VmRSS") < before + kBudgetMb * kMb; }))
          << proc_bytes(server->pid(), "VmRSS") / kMb << " MiB, " << before / kMb << " before";
    }
  }
  expect_good_session_flows();
}

TEST_F(Unproven, AnAddressKeepsOnlyItsShareOfUnprovenConnections) {
  ASSERT_NO_FATAL_FAILURE(start({{"LANTERNWICK_UNPROVEN_PER_ADDRESS", "8"}}));
  std::vector<std::unique_ptr<test::RawConnection>> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<test::RawConnection>(port));
  test::RawConnection ninth(port);
  EXPECT_TRUE(ninth.ended_within(test::kPatience)) << "a ninth unproven connection from one address was kept";
  // Proven sessions do not count.
  expect_good_session_flows();
  // The places come back as the connections go.
  idle.clear();
  EXPECT_TRUE(wait_for(
      [&] {
        try {
          return healthz() == "ok";
        } catch (const std::exception&) {
          return false;
        }
      }));
}

TEST_F(Unproven, FrozenPeersAreEndedLikeBrokenOnes) {
  ASSERT_NO_FATAL_FAILURE(start({{"LANTERNWICK_PEER_SILENCE_SECS", "2"}}));
  auto host = TestHost::connect(port);
  auto [viewer, sid] = admitted(host);
  auto [frozen_viewer, frozen_sid] = admitted(good_host);

  // Each stops reading once a message has come: from then on no ping is answered.
  host.ws->pause_reading();
  host.ws->send_text(json{{"t", "ping"}}.dump());
  frozen_viewer.ws->pause_reading();
  good_host.ws->send_text(
      json{{"t", "to_viewer"}, {"sid", frozen_sid}, {"msg", {{"t", "clipboard"}, {"text", "x"}}}}.dump());

  EXPECT_EQ(next_of(*viewer.ws, "closed", 30s).value("reason", ""), "Partner went offline");
  EXPECT_EQ(next_of(*good_host.ws, "viewer_left", 30s).value("sid", 0u), frozen_sid);
  EXPECT_TRUE(audited("session_end#" + std::to_string(sid) + "(host went offline)")) << audit();
  EXPECT_TRUE(audited("host_offline")) << audit();
  EXPECT_TRUE(audited("session_end#" + std::to_string(frozen_sid) + "(viewer disconnected)")) << audit();
  // Peers that answer their pings stay, however quiet they have been.
  expect_good_session_flows();
}

}  // namespace
}  // namespace lw::server
