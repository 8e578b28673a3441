// A flood of junk offers on the host's topic, as anyone who knows the host's id
// could post: invalid offers and replayed offers of peer connections that are
// gone take no slot, so a genuine direct viewer still gets in while it lasts.
#include <thread>

#include <gtest/gtest.h>

#include "support/p2p/direct_road.h"
#include "support/p2p/offer_flood.h"

namespace lw::p2p {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(OfferFlood, GenuineViewerGetsInDuringAFloodOfJunkOffers) {
  test::DirectRoad road;
  auto dead = test::dead_offer_sdps(4);
  ASSERT_EQ(dead.size(), 4u);
  test::OfferFlood flood(road.topics(), road.host_topic(), dead, {.per_second = 100});
  auto posted = [&] {
    auto c = flood.counts();
    return c.invalid + c.replayed + c.minted;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("viewer " + std::to_string(round));
    const auto before = posted();
    while (posted() < before + 200) std::this_thread::sleep_for(10ms);  // two seconds of flood first
    auto [viewers, sids, trouble] = road.admit(1);
    EXPECT_EQ(sids.size(), 1u) << trouble;
    viewers[0]->close_stdin();  // leaves
    EXPECT_EQ(road.until_left(sids, Clock::now(), 10s).size(), sids.size());
  }
}

}  // namespace
}  // namespace lw::p2p
