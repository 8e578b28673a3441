// How often hosts may register, through a real server on 127.0.0.1: an id
// that re-registers without end, and one address that registers as fast as
// it can, are refused past their share, told when they would be let through,
// and said once a minute in the log; a burst of an id's registrations (a
// person changing its settings), and hosts that come back as hosts do (after
// a restart of the server, after their network dropped) never meet the limits.
#include <gtest/gtest.h>

#include "server/audit.h"
#include "support/server/logged_lines.h"
#include "support/server/peers.h"
#include "support/server/test_server.h"
#include "support/wait_for.h"

namespace lw::server {
namespace {

using nlohmann::json;
using test::TestHost;
using test::WsClient;
using namespace std::chrono_literals;

const std::string kIdTooOften = "This ID registered too often; try again in a few seconds.";
const std::string kAddressTooOften = "Too many registrations from this address; try again in a minute.";

// The server's answer to one register message on a socket of its own, which
// then stays open (a registered host) or has been closed by the server.
json register_once(std::uint16_t port, const std::string& id, std::unique_ptr<WsClient>* keep = nullptr) {
  auto ws = WsClient::connect(port, "/ws/host");
  if (!ws) return json{{"connect", ws.error()}};
  (*ws)->send_text(test::register_message(id));
  auto reply = test::as_json((*ws)->recv());
  if (keep) *keep = std::move(*ws);
  return reply;
}

// Sends each register message on a socket of its own, all at once; the
// replies in order. The sockets stay open in `open`.
std::vector<json> register_at_once(std::uint16_t port, const std::vector<std::string>& ids,
                                   std::vector<std::unique_ptr<WsClient>>& open) {
  const std::size_t first = open.size();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto ws = WsClient::connect(port, "/ws/host");
    if (!ws) return {};
    open.push_back(std::move(*ws));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) open[first + i]->send_text(test::register_message(ids[i]));
  std::vector<json> replies;
  for (std::size_t i = 0; i < ids.size(); ++i) replies.push_back(test::as_json(open[first + i]->recv()));
  return replies;
}

std::vector<std::string> ids_from(int first, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(std::to_string(first + i));
  return out;
}

// Makes `ids` known to the server, 20 a minute as one address may.
void make_known(test::TestServer& server, ManualClock& clock, const std::vector<std::string>& ids) {
  for (std::size_t at = 0; at < ids.size(); at += 20) {
    std::vector<std::unique_ptr<WsClient>> open;
    std::vector<std::string> batch(ids.begin() + at, ids.begin() + std::min(at + 20, ids.size()));
    for (const auto& reply : register_at_once(server.port(), batch, open)) {
      ASSERT_EQ(reply.value("t", ""), "registered") << reply;
    }
    clock.advance(60s);
  }
}

std::size_t audited(const test::TestServer& server, const std::string& event) {
  std::size_t n = 0;
  for (const auto& e : read_audit(server.data_dir() / "audit.log", 100000)) n += e.event == event;
  return n;
}

class RegistrationLimits : public ::testing::Test {
 protected:
  static ServerOptions options(ManualClock& clock) {
    auto o = test::TestServer::defaults();
    o.clock = &clock;
    return o;
  }
  test::LoggedLines logged;  // before the server, which logs into it
  ManualClock clock;
  test::TestServer server{options(clock)};
};

json refusal(const std::string& sentence, int retry_after) {
  return json{{"t", "error"}, {"message", sentence}, {"retry_after", retry_after}};
}

// One id registers 20 times in a row, whichever way it comes, then once every
// 10 s: six a minute. Each refused one is told when it would be let through,
// costs nothing, and the log says it once a minute.
TEST_F(RegistrationLimits, AnIdRegistersTwentyInARowThenSixAMinute) {
  const std::string id = "246810";
  std::unique_ptr<WsClient> held;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(register_once(server.port(), id, &held).value("t", ""), "registered") << i;
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<WsClient> refused;
    ASSERT_EQ(register_once(server.port(), id, &refused), refusal(kIdTooOften, 10));
    EXPECT_TRUE(refused->recv().is_closed());
  }
  // Another id of the same address is not held back.
  EXPECT_EQ(register_once(server.port(), "135790").value("t", ""), "registered");
  clock.advance(9s);
  EXPECT_EQ(register_once(server.port(), id), refusal(kIdTooOften, 1));
  clock.advance(1s);
  EXPECT_EQ(register_once(server.port(), id, &held).value("t", ""), "registered");
  EXPECT_EQ(register_once(server.port(), id), refusal(kIdTooOften, 10));
  // A minute later, however often it tried meanwhile: six.
  clock.advance(60s);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(register_once(server.port(), id, &held).value("t", ""), "registered") << i;
  EXPECT_EQ(register_once(server.port(), id), refusal(kIdTooOften, 10));

  // The refused ones left no entry; the last registration is online.
  test::wait_for([&] { return audited(server, "host_online") >= 28; });
  EXPECT_EQ(audited(server, "host_online"), 28u);
  EXPECT_EQ(logged.count("host registrations refused: registrations of host_id=246810 reached their limit"), 2u);
}

// One address registers 200 times a minute, new and known ids together; past
// that each is refused until its minute is over.
TEST_F(RegistrationLimits, AnAddressRegistersTwoHundredTimesAMinute) {
  const auto ids = ids_from(400000, 34);
  make_known(server, clock, ids);
  std::size_t registered = 0;
  for (int round = 0; round < 6; ++round) {
    for (const auto& id : ids) {
      auto reply = register_once(server.port(), id);
      if (reply.value("t", "") == "registered") {
        ++registered;
      } else {
        EXPECT_EQ(reply, refusal(kAddressTooOften, 60)) << round << " " << id;
      }
    }
  }
  EXPECT_EQ(registered, 200u);
  EXPECT_EQ(logged.count("host registrations refused: registrations from 127.0.0.1 reached their limit"), 1u);
  clock.advance(60s);
  EXPECT_EQ(register_once(server.port(), ids.back()).value("t", ""), "registered");
}

// 100 hosts behind one address all come back within a minute of a restart of
// the server, and one of them comes back five more times as its network
// drops: none is refused.
TEST_F(RegistrationLimits, HostsThatComeBackNeverMeetTheLimits) {
  const auto ids = ids_from(500000, 100);
  make_known(server, clock, ids);
  server.restart();
  std::vector<std::unique_ptr<WsClient>> open;
  for (std::size_t at = 0; at < ids.size(); at += 25) {
    std::vector<std::string> batch(ids.begin() + at, ids.begin() + at + 25);
    for (const auto& reply : register_at_once(server.port(), batch, open)) {
      EXPECT_EQ(reply.value("t", ""), "registered") << reply;
    }
  }
  for (int drop = 0; drop < 5; ++drop) {
    // The connection goes without a word; the server may not have noticed yet.
    open.front()->drop();
    std::unique_ptr<WsClient> again;
    EXPECT_EQ(register_once(server.port(), ids.front(), &again).value("t", ""), "registered") << drop;
    open.front() = std::move(again);
  }
}

}  // namespace
}  // namespace lw::server
