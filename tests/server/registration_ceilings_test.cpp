// How many new ids the server lets in, on a state in a temp folder (a crowd
// on the wire would take minutes): the networks of an IPv6 site share one
// allowance however many /64s ask, the whole server lets so many in a minute,
// and past its ceiling of known ids, all of connected hosts, a new one is
// refused as busy while a known one still registers. The limits' tables hold
// no more when a crowd comes again, and none forgets a window that still
// limits someone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "server/attempt_windows.h"
#include "server/options_env.h"
#include "server/registry.h"
#include "server/token_buckets.h"
#include "support/temp_dir.h"

namespace lw::server {
namespace {

using namespace std::chrono_literals;

const std::string kKey(64, 'k');

// The address ::1 of /64 number `n` of the /48 2001:db8:`site`::/48; its /56
// is n / 256.
std::string in_site(int site, int n) {
  char text[64];
  std::snprintf(text, sizeof text, "2001:db8:%x:%x::1", site, n);
  return text;
}

class RegistrationCeilings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = load_rendezvous_state(dir.path(), {}, clock);
    ASSERT_TRUE(s) << s.error();
    state = *s;
  }

  Admission ask(const std::string& ip, std::optional<std::string> id = std::nullopt) {
    return admit_host(*state, {std::move(id), kKey, "name", "os", "1.0", ip});
  }

  // 1,000 /64s of one /48, each asking for 20 new ids; how many it got.
  int crowd_of_site(int site) {
    int admitted = 0;
    for (int n = 0; n < 1000; ++n) {
      for (int k = 0; k < 20; ++k) admitted += ask(in_site(site, n)).admitted();
    }
    return admitted;
  }

  std::size_t known() {
    std::lock_guard lock(state->known->mutex());
    return state->known->table().size();
  }

  test::TempDir dir;
  ManualClock clock;
  std::shared_ptr<RendezvousState> state;
};

// A /48's 1,000 /64s get the /48's 60 in all; its first /56 got its 40 of
// them. Another site still gets its own, and after a minute the same site
// gets 60 again, while the tables hold no more than after the first crowd.
TEST_F(RegistrationCeilings, OneSiteGetsItsAllowanceHoweverManyNetworksAsk) {
  EXPECT_EQ(crowd_of_site(5), 60);
  std::size_t first_56 = 0;
  {
    std::lock_guard lock(state->known->mutex());
    for (const auto& [id, host] : state->known->table()) {
      for (int n = 0; n < 256; ++n) first_56 += host.last_ip == in_site(5, n);
    }
  }
  EXPECT_EQ(first_56, 40u);
  EXPECT_TRUE(ask(in_site(6, 0)).admitted());
  const std::size_t held = state->registrations.bytes();
  EXPECT_LT(held, std::size_t{64} << 10);

  clock.advance(61s);
  EXPECT_EQ(crowd_of_site(5), 60);
  EXPECT_LE(state->registrations.bytes(), held);
}

// The server lets 100 new ids in a minute, from however many addresses; then
// 100 the next minute.
TEST_F(RegistrationCeilings, TheServerLetsInSoManyNewIdsAMinute) {
  auto from_ten_addresses = [&] {
    int admitted = 0;
    for (int a = 0; a < 10; ++a) {
      for (int k = 0; k < 20; ++k) admitted += ask("10.0.0." + std::to_string(a + 1)).admitted();
    }
    return admitted;
  };
  EXPECT_EQ(from_ten_addresses(), 100);
  auto refused = ask("10.0.1.1");
  EXPECT_EQ(refused.refusal, "Too many new hosts on this server; try again in a minute.");
  EXPECT_EQ(refused.retry_after, 60s);
  clock.advance(61s);
  EXPECT_EQ(from_ten_addresses(), 100);
}

// Past 50,000 known ids, all of hosts still connected, a new one is refused
// as busy, and told to come back; a known one still registers, and no id is
// dropped.
TEST_F(RegistrationCeilings, PastTheCeilingOfKnownIdsANewOneIsRefusedAsBusy) {
  for (int minute = 0; minute < 500; ++minute) {
    for (int k = 0; k < 100; ++k) {
      const auto ip = "10." + std::to_string(minute / 250) + "." + std::to_string(minute % 250) + "." +
                      std::to_string(k / 20 + 1);
      ASSERT_TRUE(ask(ip).admitted()) << minute << " " << k;
    }
    clock.advance(61s);
  }
  ASSERT_EQ(known(), 50'000u);
  auto busy = ask("10.200.0.1");
  EXPECT_EQ(busy.refusal, "This server is busy: it keeps as many hosts as it may.");
  EXPECT_TRUE(busy.retry_after);
  EXPECT_FALSE(ask("10.200.0.1", "123456789").admitted()) << "an id of its own choosing is new too";
  std::string some_id;
  {
    std::lock_guard lock(state->known->mutex());
    some_id = state->known->table().begin()->first;
  }
  EXPECT_TRUE(ask("10.200.0.2", some_id).admitted());
  EXPECT_EQ(known(), 50'000u);
}

// A full table that keeps its windows makes a newcomer wait until its oldest
// window ends, and the window of an address at its limit goes on limiting it
// however many others come; the same for buckets.
TEST(RegistrationTables, AFullTableRefusesANewcomerRatherThanForget) {
  ManualClock clock;
  AttemptWindows windows({.per_window = 2, .window = 60s, .max_bytes = 3 * (2 * 8 + 96), .keep_live = true});
  const auto t0 = clock.now();
  windows.add("10.0.0.1", t0);
  windows.add("10.0.0.1", t0);  // at its limit
  for (int i = 2; i <= 40; ++i) {
    const auto address = "10.0.0." + std::to_string(i);
    if (windows.wait(address, t0 + 1s) == Clock::Instant::duration::zero()) windows.add(address, t0 + 1s);
  }
  EXPECT_EQ(windows.addresses(), 3u);
  EXPECT_EQ(windows.wait("10.0.0.1", t0 + 2s), 58s) << "still limited";
  EXPECT_EQ(windows.wait("10.0.0.9", t0 + 2s), 58s) << "no room until the oldest window ends";
  EXPECT_EQ(windows.wait("10.0.0.9", t0 + 60s), Clock::Instant::duration::zero());

  TokenBuckets buckets({.burst = 1, .refill = 10s, .max_bytes = 2 * (2 * 9 + 128), .keep_live = true});
  buckets.take("100000001", t0);
  buckets.take("100000002", t0 + 1s);
  EXPECT_EQ(buckets.wait("100000003", t0 + 2s), 8s);
  EXPECT_EQ(buckets.wait("100000001", t0 + 2s), 8s) << "still empty";
  EXPECT_EQ(buckets.keys(), 2u);
}

// The server-wide ceilings come from the environment; a value that is no
// whole number from 1 up leaves the default.
TEST(RegistrationSettings, TheCeilingsComeFromTheEnvironment) {
  struct Case {
    const char* value;
    std::uint32_t per_minute;
    std::size_t known;
  };
  for (const Case& c : {Case{"7", 7, 7}, Case{"0", 100, 50'000}, Case{"many", 100, 50'000}}) {
    ::setenv("LANTERNWICK_NEW_IDS_PER_MINUTE", c.value, 1);
    ::setenv("LANTERNWICK_MAX_HOSTS", c.value, 1);
    ServerOptions options;
    apply_environment(options);
    EXPECT_EQ(options.registrations.new_ids_per_minute, c.per_minute) << c.value;
    EXPECT_EQ(options.registrations.max_known_ids, c.known) << c.value;
  }
  ::unsetenv("LANTERNWICK_NEW_IDS_PER_MINUTE");
  ::unsetenv("LANTERNWICK_MAX_HOSTS");
}

}  // namespace
}  // namespace lw::server
