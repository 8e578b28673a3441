// What a server holds for peers that have proved nothing, against a server in
// this process so that its own counts can be read: every way such a peer ends
// gives back its connection and its share of the budget.
#include <gtest/gtest.h>

#include <malloc.h>

#include <thread>

#include "support/server/http_client.h"
#include "support/server/logged_lines.h"
#include "support/wait_for.h"
#include "support/server/peers.h"
#include "support/server/test_server.h"
#include "support/server/unproven_peers.h"

namespace lw::server {
namespace {

using nlohmann::json;
using test::TestHost;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;

using test::wait_for;

// `count` viewers that name `host_id`, then trickle a text of just under 1 MiB
// and hold its last byte back: pending, in the middle of a message.
test::UnprovenPlan pending_viewers(const std::string& host_id, int count, std::chrono::milliseconds pause) {
  test::UnprovenPlan plan;
  plan.trickled = count;
  plan.trickle_path = "/ws/viewer";
  plan.trickle_first = json{{"t", "connect"}, {"id", host_id}}.dump();
  plan.frame_bytes = kMiB - 1024;
  plan.held_back = 1;
  plan.pause = pause;
  return plan;
}

std::string held_text(const RunningServer::Held& h) {
  return std::to_string(h.connections) + " connections, " + std::to_string(h.unproven) + " unproven holding " +
         std::to_string(h.unproven_bytes) + " bytes";
}

// A note of 2 MiB, the largest request there is, from the administrator.
unsigned post_large_note(test::TestServer& server, const std::string& host_id) {
  std::string note = R"({"note":"x"})";
  note.resize(2 * kMiB, ' ');
  return test::http_request(server.port(), "POST", "/api/hosts/" + host_id + "/note",
                            {{"Authorization", "Bearer " + server.admin_token()}, {"Content-Type", "application/json"}},
                            note)
      .status;
}

// Pending viewers that name a host and then trickle a message of almost
// 1 MiB, holding its last byte back, each ended one way or another while the
// message is under way. Afterwards nothing of them is held: no connection, no
// share of the budget, and a request as large as any is admitted again.
TEST(UnprovenHold, APendingViewerEndedInTheMiddleOfAMessageGivesEverythingBack) {
  enum class End { AuthTimeout, Silence, PeerCloses, ServerStops };
  struct Case {
    const char* name;
    End end;
    bool answer_close = false;
  };
  for (const auto& c : std::vector<Case>{{"its authentication time-out", End::AuthTimeout},
                                         {"its authentication time-out, whose close frame it answers at once, "
                                          "in the middle of its message",
                                          End::AuthTimeout, true},
                                         {"the silence limit", End::Silence},
                                         {"its own close", End::PeerCloses},
                                         {"the server's stop", End::ServerStops}}) {
    SCOPED_TRACE(c.name);
    auto o = test::TestServer::defaults();
    // Two viewers holding about 1 MiB each leave no room for a 2 MiB request.
    o.unproven.budget_bytes = 4 * kMiB;
    // The deadline that ends them comes after the checks made while they are
    // pending, also on a busy machine; the silence limit after the
    // authentication time-out where that is to end them.
    constexpr auto kEnding = 3s;
    o.timeouts.viewer_auth = c.end == End::AuthTimeout ? kEnding : 60s;
    o.timeouts.peer_silence = c.end == End::AuthTimeout ? 2 * kEnding : c.end == End::Silence ? kEnding : 60s;
    o.timeouts.ping_interval = 1s;
    test::TestServer server(o);
    auto host = TestHost::connect(server.port());
    const auto before = server.server().held();
    ASSERT_EQ(post_large_note(server, host.id), 204u);

    test::UnprovenPlan plan = pending_viewers(host.id, 2, 20ms);
    plan.reopen_after = 1h;  // each connects once
    plan.answer_close = c.answer_close;
    test::UnprovenPeers viewers(server.port(), plan);
    ASSERT_TRUE(wait_for([&] { return viewers.sent() >= 2 * (plan.frame_bytes - 1); }));
    ASSERT_TRUE(wait_for([&] { return server.server().held().unproven_bytes >= 2 * kMiB; }))
        << held_text(server.server().held());
    EXPECT_EQ(post_large_note(server, host.id), 503u) << "the viewers hold no share";

    switch (c.end) {
      case End::AuthTimeout:
      case End::Silence:
        // The server ends them, while the viewers themselves stay.
        EXPECT_TRUE(wait_for([&] { return viewers.ended() == 2; })) << viewers.ended() << " ended";
        break;
      case End::PeerCloses:
        viewers.stop();
        break;
      case End::ServerStops:
        server.stop();
        break;
    }
    const std::size_t connections = c.end == End::ServerStops ? 0 : before.connections;
    EXPECT_TRUE(wait_for(
        [&] {
          auto now = server.server().held();
          return now.connections == connections && now.unproven == 0 && now.unproven_bytes == 0;
        }))
        << held_text(server.server().held()) << "; before: " << held_text(before);
    if (c.end != End::ServerStops) {
      EXPECT_EQ(post_large_note(server, host.id), 204u);
    }
  }
}

// Bytes this process has allocated now (every thread's arena and mapped blocks).
std::size_t allocated_bytes() {
  auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Peers that trickle a large message and hold it: a pending viewer's text and
// a note's body sent in chunks. The server allocates for them no more than
// the budget counts for them (the attackers themselves allocate a few MiB,
// their request built once).
TEST(UnprovenHold, WhatIsAllocatedForATrickledMessageIsWhatTheBudgetCounts) {
  struct Case {
    const char* name;
    bool viewers;
  };
  for (const auto& c : std::vector<Case>{{"pending viewers' texts", true}, {"chunked note bodies", false}}) {
    SCOPED_TRACE(c.name);
    test::TestServer server;
    auto host = TestHost::connect(server.port());
    test::UnprovenPlan plan;
    if (c.viewers) {
      plan = pending_viewers(host.id, 8, 1ms);
    } else {
      plan.held_bodies = 8;
      plan.chunked = true;
      plan.body_target = "/api/hosts/" + host.id + "/note";
    }
    plan.reopen_after = 1h;
    const std::size_t before = allocated_bytes();
    test::UnprovenPeers peers(server.port(), plan);
    // Every message has come as far as it will.
    const std::size_t each = c.viewers ? plan.frame_bytes - 1 : 31 * (64 * 1024 + 9);
    ASSERT_TRUE(wait_for([&] { return peers.sent() >= 8 * each; })) << peers.sent();
    // ... and the server has read it (on a busy machine the kernel may still hold some).
    ASSERT_TRUE(wait_for([&] { return server.server().held().unproven_bytes >= 8 * kMiB; }))
        << held_text(server.server().held());
    const auto held = server.server().held();
    const std::size_t grown = allocated_bytes() - before;
    EXPECT_LT(grown, held.unproven_bytes + 4 * kMiB)
        << "allocated " << grown / 1024 << " KiB for " << held_text(held);
  }
}

// A connection over its address's share of unproven connections is turned
// away at once with a short 503 that says when to come back, not closed
// without a word; a flood of them is one line a minute in the log.
TEST(UnprovenCap, AConnectionOverItsAddressShareIsToldTheServerIsBusy) {
  test::LoggedLines logged;
  auto options = test::TestServer::defaults();
  options.unproven.per_address = 2;
  test::TestServer server(options);
  test::RawConnection first(server.port());
  test::RawConnection second(server.port());
  ASSERT_TRUE(wait_for([&] { return server.server().held().unproven == 2; })) << held_text(server.server().held());
  for (int i = 0; i < 3; ++i) {
    const auto reply = test::http_request(server.port(), "GET", "/ws/host",
                                          {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
    EXPECT_EQ(reply.status, 503u) << i;
    EXPECT_EQ(reply.header("Retry-After"), "1");
    EXPECT_EQ(reply.body, "Too many connections from this address are waiting; try again in a moment.");
  }
  EXPECT_EQ(logged.count("connections refused: 127.0.0.1 keeps 2 unproven connections, its most"), 1u)
      << logged.text();
  EXPECT_EQ(server.server().held().unproven, 2u) << "a refused connection is held";
}

}  // namespace
}  // namespace lw::server
