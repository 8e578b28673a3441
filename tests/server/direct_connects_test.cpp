// The connects of a host's direct channels: they come from the host's own
// address, and with the token the server gave that host's connection they name
// the channel's far end, by which the server counts and records the viewer.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server/audit.h"
#include "support/server/peers.h"
#include "support/server/test_server.h"
#include "support/wait_for.h"

namespace lw::server {
namespace {

using nlohmann::json;
using test::TestHost;
using test::WsClient;
using namespace std::chrono_literals;

constexpr const char* kTooMany = "Too many connection attempts. Wait a minute and try again.";

class DirectConnects : public ::testing::Test {
 protected:
  static ServerOptions options(ManualClock& clock) {
    auto o = test::TestServer::defaults();
    o.clock = &clock;
    return o;
  }

  // Sends `connect` as a new viewer; the address the host was told, or the
  // error the viewer got.
  std::string outcome(TestHost& host, const json& connect) {
    auto viewer = *WsClient::connect(server.port(), "/ws/viewer");
    viewer->send_text(connect.dump());
    // Whichever comes first: the host's incoming, or the viewer's refusal.
    for (const auto until = std::chrono::steady_clock::now() + test::kPatience;
         std::chrono::steady_clock::now() < until;) {
      if (auto incoming = host.next(20ms); incoming.is_object() && incoming.value("t", "") == "incoming") {
        viewers.push_back(std::move(viewer));
        return incoming.value("ip", "");
      }
      if (auto reply = viewer->recv(20ms); reply.is_text())
        return "error: " + test::as_json(reply).value("message", "");
    }
    return "nothing";
  }

  static json direct(const std::string& id, const std::string& token, const std::string& far_end) {
    return {{"t", "connect"}, {"id", id}, {"direct_token", token}, {"far_end", far_end}};
  }

  ManualClock clock;  // standing still: every count falls in one window
  test::TestServer server{options(clock)};
  std::vector<std::unique_ptr<WsClient>> viewers;
};

TEST_F(DirectConnects, OnlyTheTokenOfTheHostItNamesNamesAFarEnd) {
  auto host = TestHost::connect(server.port());
  auto other = TestHost::connect(server.port());
  ASSERT_EQ(host.direct_token.size(), 64u);
  EXPECT_NE(host.direct_token, other.direct_token);
  const std::string refused = "error: expected connect";
  struct Case {
    json connect;
    std::string outcome;
  };
  for (const auto& c : std::vector<Case>{
           {{{"t", "connect"}, {"id", host.id}}, "127.0.0.1"},
           {direct(host.id, host.direct_token, "198.51.100.7"), "198.51.100.7"},
           {direct(host.id, host.direct_token, "::ffff:198.51.100.8"), "198.51.100.8"},
           {direct(host.id, host.direct_token, "2001:DB8:0::1"), "2001:db8::1"},
           {{{"t", "connect"}, {"id", host.id}, {"far_end", "198.51.100.7"}}, refused},
           {{{"t", "connect"}, {"id", host.id}, {"direct_token", host.direct_token}}, refused},
           {direct(host.id, other.direct_token, "198.51.100.7"), refused},
           {direct(host.id, host.direct_token.substr(1) + "0", "198.51.100.7"), refused},
           {direct(host.id, "", "198.51.100.7"), refused},
           {direct(host.id, host.direct_token, "198.51.100.7:80"), refused},
           {direct(host.id, host.direct_token, "<b>198.51.100.7</b>"), refused},
           {direct(host.id, host.direct_token, "host.example"), refused},
           {direct(host.id, host.direct_token, ""), refused},
       }) {
    EXPECT_EQ(outcome(host, c.connect), c.outcome) << c.connect;
  }
  // A new connection of the host gets a new token; the old one names no one.
  const std::string old = host.direct_token;
  auto again = TestHost::connect(server.port(), host.id);
  EXPECT_NE(again.direct_token, old);
  EXPECT_EQ(outcome(again, direct(again.id, old, "198.51.100.9")), refused);
  EXPECT_EQ(outcome(again, direct(again.id, again.direct_token, "198.51.100.9")), "198.51.100.9");
}

TEST_F(DirectConnects, EachFarEndSpendsItsOwnAttemptsNotTheHostsAddress) {
  auto host = TestHost::connect(server.port());
  for (int n = 1; n <= 21; ++n) {
    EXPECT_EQ(outcome(host, direct(host.id, host.direct_token, "203.0.113.5")),
              n <= 20 ? "203.0.113.5" : std::string("error: ") + kTooMany)
        << n;
  }
  EXPECT_EQ(outcome(host, direct(host.id, host.direct_token, "203.0.113.6")), "203.0.113.6");
  // The host's own address has all of its attempts still.
  EXPECT_EQ(outcome(host, {{"t", "connect"}, {"id", host.id}}), "127.0.0.1");

  // The audit names the far end where the viewer came from and went.
  viewers.front()->close();
  std::vector<AuditEntry> entries;
  ASSERT_TRUE(test::wait_for([&] {
    entries = read_audit(server.data_dir() / "audit.log", 100);
    for (const auto& e : entries)
      if (e.event == "session_end") return true;
    return false;
  }));
  std::map<std::string, int> attempts_from;
  for (const auto& e : entries) {
    if (e.event == "connect_attempt") ++attempts_from[e.ip];
    if (e.event == "session_end") {
      EXPECT_EQ(e.ip, "203.0.113.5");
    }
  }
  EXPECT_EQ(attempts_from, (std::map<std::string, int>{{"203.0.113.5", 20}, {"203.0.113.6", 1}, {"127.0.0.1", 1}}));
}

// A host names the far ends itself: naming a new one each time opens no more
// sessions from its address than five times a viewer's allowance.
TEST_F(DirectConnects, FarEndsAHostMakesUpOpenNoMoreThanItsAddressMay) {
  auto host = TestHost::connect(server.port());
  int let_in = 0;
  for (int n = 1; n <= 120; ++n) {
    const std::string far_end = "198.51.100." + std::to_string(n);
    const std::string got = outcome(host, direct(host.id, host.direct_token, far_end));
    ASSERT_TRUE(got == far_end || got == std::string("error: ") + kTooMany) << got;
    if (got == far_end) ++let_in;
    viewers.clear();  // each goes at once, as an attacker's would
  }
  EXPECT_EQ(let_in, 100);
  // A viewer of its own address counts apart.
  EXPECT_EQ(outcome(host, {{"t", "connect"}, {"id", host.id}}), "127.0.0.1");
}

}  // namespace
}  // namespace lw::server
