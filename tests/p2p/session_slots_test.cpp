// Who makes room when every direct session's slot is taken: what has proved
// nothing, the oldest first, once it had its grace; never a proved session.
#include "p2p/session_slots.h"

#include <vector>

#include <gtest/gtest.h>

namespace lw::p2p {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Slots {
  std::shared_ptr<SessionSlots> slots = SessionSlots::make({.sessions = 4, .unproven = 2, .grace = 3s});
  std::vector<SlotLease> leases;
  Clock::time_point t0 = Clock::now();

  bool take(Clock::duration at) {
    auto lease = slots->try_take(t0 + at);
    if (!lease) return false;
    leases.push_back(std::move(*lease));
    return true;
  }
  std::vector<bool> evicted() const {
    std::vector<bool> out;
    for (const auto& l : leases) out.push_back(l.evicted().stop_requested());
    return out;
  }
};

TEST(SessionSlots, ANewOfferTakesThePlaceOfTheOldestAnswerOnceItHadItsGrace) {
  Slots s;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.take(0s));
  EXPECT_FALSE(s.take(10s)) << "no answer out yet: nobody can be evicted";
  s.leases[2].answered(s.t0 + 1s);
  s.leases[1].answered(s.t0 + 2s);
  EXPECT_FALSE(s.take(3s)) << "within the grace";
  ASSERT_TRUE(s.take(4s));
  EXPECT_EQ(s.evicted(), (std::vector<bool>{false, false, true, false, false}));
  EXPECT_EQ(s.slots->in_use(), 4);
  s.leases[2].release();  // an evicted lease gives back no one else's slot
  EXPECT_EQ(s.slots->in_use(), 4);
  ASSERT_TRUE(s.take(5s));
  EXPECT_EQ(s.evicted(), (std::vector<bool>{false, true, true, false, false, false}));
  EXPECT_FALSE(s.take(60s)) << "the rest never answered";
}

TEST(SessionSlots, OpenChannelsThatProvedNothingHaveACapOfTheirOwn) {
  Slots s;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.take(0s));
  EXPECT_TRUE(s.leases[0].opened(s.t0 + 1s));
  EXPECT_TRUE(s.leases[1].opened(s.t0 + 2s));
  EXPECT_FALSE(s.leases[2].opened(s.t0 + 3s)) << "both others are within their grace";
  // One waiting for the server is not evicted; the one whose far end has
  // been silent longest is.
  s.leases[0].our_turn();
  EXPECT_TRUE(s.leases[2].opened(s.t0 + 5s));
  EXPECT_EQ(s.evicted(), (std::vector<bool>{false, true, false, false}));
  s.leases[0].their_turn(s.t0 + 6s);
  EXPECT_TRUE(s.leases[3].opened(s.t0 + 8s));
  EXPECT_EQ(s.evicted(), (std::vector<bool>{false, true, true, false}));
  ASSERT_TRUE(s.take(8s));
  ASSERT_TRUE(s.take(8s));
  // An offer takes no open channel's place, only an answered negotiation's.
  EXPECT_FALSE(s.take(60s));
  s.leases[4].answered(s.t0 + 61s);
  ASSERT_TRUE(s.take(70s));
  EXPECT_EQ(s.evicted(), (std::vector<bool>{false, true, true, false, true, false, false}));
}

TEST(SessionSlots, AProvedSessionIsNeverEvicted) {
  Slots s;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(s.take(0s));
    s.leases[i].answered(s.t0);
    if (i < 2) {
      ASSERT_TRUE(s.leases[i].opened(s.t0));
      s.leases[i].proved();
    }
  }
  ASSERT_TRUE(s.take(1h));
  ASSERT_TRUE(s.take(1h));
  EXPECT_FALSE(s.take(1h));
  EXPECT_EQ(s.evicted(), (std::vector<bool>{false, false, true, true, false, false}));
  s.leases[0].release();
  EXPECT_TRUE(s.take(1h));
}

}  // namespace
}  // namespace lw::p2p
