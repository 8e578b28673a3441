// Direct viewers in processes of their own, killed or frozen in the middle of a
// session: the host's direct path notices and ends the session as a relayed one
// ends (the host hears viewer_left, the audit log says session_end), and the
// session's slot is free for the next viewer.
#include <csignal>

#include <gtest/gtest.h>

#include "support/p2p/direct_road.h"

namespace lw::p2p {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::DirectRoad;

// As shipped: one viewer killed, one frozen, at the same moment.
TEST(DirectLiveness, VanishedViewersSessionsEndWithin30Seconds) {
  DirectRoad road;
  auto [viewers, sids, trouble] = road.admit(2);
  ASSERT_EQ(sids.size(), 2u) << trouble;
  const auto gone = Clock::now();
  viewers[0]->signal(SIGKILL);
  viewers[1]->signal(SIGSTOP);
  auto left = road.until_left(sids, gone, 30s);
  for (auto [sid, took] : left) std::printf("session %u: viewer_left %.1f s after the viewer vanished\n", sid, took);
  EXPECT_EQ(left.size(), 2u) << "viewer_left within 30 s";
  auto ended = road.audited("session_end", sids, 5s);
  for (auto sid : sids) EXPECT_TRUE(ended.contains(sid)) << "session_end of " << sid;
}

// With a short consent timer: nineteen vanished viewers in a row (a few at a
// time) free their slots, so a twentieth gets in (one far end opens no more
// than ten channels a minute, so each batch comes from a far end of its own),
// and a viewer that stays but says nothing keeps its session.
TEST(DirectLiveness, VanishedViewersGiveTheirSlotsBack) {
  DirectRoad road([](DirectSessionServices& s) { s.liveness = {200ms, 1500ms}; });
  int far_end = 1;
  for (int batch : {5, 5, 5, 4}) {
    SCOPED_TRACE("a batch of " + std::to_string(batch));
    auto [viewers, sids, trouble] = road.admit(batch, 90s, "127.0.0." + std::to_string(far_end++));
    ASSERT_EQ(sids.size(), std::size_t(batch)) << trouble;
    const auto gone = Clock::now();
    for (std::size_t i = 0; i < viewers.size(); ++i) viewers[i]->signal(i % 2 ? SIGSTOP : SIGKILL);
    EXPECT_EQ(road.until_left(sids, gone, 20s).size(), sids.size());
  }
  auto [viewers, sids, trouble] = road.admit(1, 90s, "127.0.0." + std::to_string(far_end));
  ASSERT_EQ(sids.size(), 1u) << "a new viewer gets in: " << trouble;
  EXPECT_TRUE(road.until_left(sids, Clock::now(), 4s).empty()) << "a quiet live viewer keeps its session";
}

// A viewer that stops reading while the host has megabytes for it: the send
// that cannot go on gives up at its deadline and the session ends.
TEST(DirectLiveness, ViewerThatStopsReadingLosesItsSessionAtTheSendDeadline) {
  DirectRoad road([](DirectSessionServices& s) {
    s.liveness = {5s, 120s};  // out of the way: the send deadline ends it
    s.send_stall_limit = 2s;
  });
  auto [viewers, sids, trouble] = road.admit(1);
  ASSERT_EQ(sids.size(), 1u) << trouble;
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
