// Junk on the host's topic and channels that prove nothing, as anyone who knows
// the host's id could make them: a genuine direct viewer still gets in while
// they last.
#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/p2p/direct_road.h"
#include "support/p2p/offer_flood.h"
#include "support/sanitizers.h"
#include "support/wait_for.h"

namespace lw::p2p {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// The pace of the strangers, and the time a genuine viewer has, in this build.
constexpr int kSlow = test::kSlowdown;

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

// Well-formed offers of peer connections that are gone, twice a second, which
// no check can tell from a genuine viewer's: each would hold its slot until its
// negotiation gives up, but a newer offer takes the place of the one whose
// answer went out first once it had its grace, so a genuine viewer still gets
// its challenge in time.
TEST(OfferFlood, GenuineViewersGetInWhileDeadOffersComeTwiceASecond) {
  test::DirectRoad road;
  auto dead = test::dead_offer_sdps(2);
  ASSERT_EQ(dead.size(), 2u);
  // Two a second; one in the sanitizer build, whose host answers an offer
  // several times slower.
  const int rate = kSlow > 1 ? 1 : 2;
  test::OfferFlood flood(road.topics(), road.host_topic(), dead, {.per_second = rate, .minted_per_second = rate});
  // Ten of them first: every slot is taken by then.
  ASSERT_TRUE(test::wait_for([&] { return flood.counts().minted >= 10; }));
  int in = 0;
  for (int i = 0; i < 3; ++i) {
    auto viewer = road.start_viewer();
    const auto took = road.until_challenged(*viewer, 10s * kSlow);
    if (took) ++in;
    EXPECT_TRUE(took) << "viewer " << i << ": " << viewer->out_text();
    viewer->close_stdin();
  }
  std::printf("genuine viewers challenged within 10 s: %d of 3\n", in);
}

// Channels that open, send a connect and then say nothing, one every 1.5 s
// from three far ends in turn: each is ended once it has proved nothing in
// time, and only so many that proved nothing are held at once, the oldest
// making room for a newer one, so a genuine viewer still gets its challenge.
TEST(OfferFlood, GenuineViewersGetInBetweenChannelsThatSayNothing) {
  test::DirectRoad road;
  const std::array<const char*, 3> far_ends{"127.0.0.2", "127.0.0.4", "127.0.0.5"};
  struct Genuine {
    test::DirectRoad::Viewer viewer;
    Clock::time_point started;
    std::optional<double> took;
    bool done = false;
  };
  std::vector<test::DirectRoad::Viewer> silent;
  std::vector<Genuine> genuine;
  const auto start = Clock::now();
  const std::regex settled(R"(^(says \{"t":"challenge".*|failed.*|closed)$)");
  // Twelve seconds of them first: every slot would be held by then, each for
  // the server's minute of waiting for a sign-in.
  while (genuine.size() < 3 || std::any_of(genuine.begin(), genuine.end(), [](auto& g) { return !g.done; })) {
    const auto now = Clock::now();
    if (now >= start + silent.size() * 1500ms * kSlow) {
      silent.push_back(road.start_viewer(far_ends[silent.size() % 3]));
    }
    if (genuine.size() < 3 && now >= start + (13s + genuine.size() * 4s) * kSlow)
      genuine.push_back({road.start_viewer("127.0.0.3"), now, std::nullopt, false});
    road.challenge_incoming(20ms);
    for (auto& g : genuine) {
      if (g.done) continue;
      if (auto m = g.viewer->wait_out(settled, 20ms); !m.empty()) {
        g.done = true;
        if (m.str(1).starts_with("says")) g.took = std::chrono::duration<double>(Clock::now() - g.started).count();
      } else if (Clock::now() - g.started > 10s * kSlow) {
        g.done = true;
      }
    }
  }
  int in = 0;
  for (std::size_t i = 0; i < genuine.size(); ++i) {
    in += genuine[i].took.has_value();
    EXPECT_TRUE(genuine[i].took) << "viewer " << i << ": " << genuine[i].viewer->out_text();
  }
  std::printf("genuine viewers challenged within 10 s: %d of 3, %zu silent channels opened\n", in, silent.size());
  // The first silent one was ended long before the server's minute ran out.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + 30s * kSlow - Clock::now());
  EXPECT_FALSE(silent[0]->wait_out(std::regex("^closed$"), std::max(left, 200ms)).empty()) << silent[0]->out_text();
}

}  // namespace
}  // namespace lw::p2p
