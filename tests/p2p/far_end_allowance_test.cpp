// The channels of one far end (the address the host's ICE saw) spend only its
// own allowance: at the host's end, before any reaches the server, and at the
// server, which counts them by the far end the host names rather than by the
// host's own address.
#include "p2p/far_end_allowance.h"

#include <cstdio>
#include <deque>
#include <set>

#include <gtest/gtest.h>

#include "support/p2p/direct_road.h"
#include "support/process.h"
#include "support/sanitizers.h"

namespace lw::p2p {
namespace {

using namespace std::chrono_literals;

TEST(FarEndAllowance, CountsAnIpv6FarEndByItsNetwork) {
  EXPECT_EQ(far_end_key("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(far_end_key("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(far_end_key("192.0.2.7"), "192.0.2.7");
  ManualClock clock;
  FarEndAllowance allowance({.per_minute = 2, .far_ends = 8}, clock);
  EXPECT_TRUE(allowance.take("2001:db8:1:2::1"));
  EXPECT_TRUE(allowance.take("2001:db8:1:2::2"));
  EXPECT_FALSE(allowance.take("2001:db8:1:2::3"));
  EXPECT_TRUE(allowance.take("2001:db8:1:3::1"));
  clock.advance(60s);
  EXPECT_TRUE(allowance.take("2001:db8:1:2::3"));
}

// 25 short channels from one far end, each sending its connect: a genuine
// viewer from another far end still gets its challenge, each time.
TEST(FarEndAllowance, ShortChannelsOfOneFarEndLeaveAnotherItsWayIn) {
  ManualClock clock;  // standing still: every count falls in one minute, however slowly the test runs
  test::DirectRoad road([&clock](DirectSessionServices& s) { s.far_ends = std::make_shared<FarEndAllowance>(FarEndLimits{}, clock); },
                        &clock);
  std::deque<test::DirectRoad::Viewer> running;
  for (int started = 0; started < 25 || !running.empty();) {
    // Three at a time, each gone once its connect went out.
    while (started < 25 && running.size() < 3) {
      running.push_back(road.start_viewer("127.0.0.2"));
      running.back()->close_stdin();
      ++started;
    }
    EXPECT_NE(running.front()->wait_exit(), test::Process::kNoExit);
    running.pop_front();
  }
  int in = 0;
  for (int i = 0; i < 3; ++i) {
    auto viewer = road.start_viewer("127.0.0.3");
    const auto took = road.until_challenged(*viewer, 10s * test::kSlowdown);
    in += took.has_value();
    EXPECT_TRUE(took) << "viewer " << i << ": " << viewer->out_text();
    viewer->close_stdin();
  }
  std::printf("genuine viewers challenged within 10 s: %d of 3\n", in);
  // The host heard of each viewer from where its channel came, and of the
  // stranger's only as many as its allowance.
  std::multiset<std::string> from;
  for (const auto& m : road.challenged()) from.insert(m.value("ip", ""));
  EXPECT_EQ(from.count("127.0.0.3"), 3u);
  EXPECT_GE(from.count("127.0.0.2"), 1u);
  EXPECT_LE(from.count("127.0.0.2"), FarEndLimits{}.per_minute);
  EXPECT_EQ(from.size(), from.count("127.0.0.2") + 3);
}

}  // namespace
}  // namespace lw::p2p
