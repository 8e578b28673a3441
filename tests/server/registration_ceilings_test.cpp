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

// A site's allowance holds over any minute, also across the end of the one
// its first id opened: 100 /64s of one /48 (each in a /56 of its own) asking
// just before and just after it get 60 in all; a newcomer from another /48
// then gets one.
TEST_F(RegistrationCeilings, ASiteKeepsToItsAllowanceAcrossTheTurnOfAMinute) {
  const auto crowd = [&] {
    int admitted = 0;
    for (int n = 1; n <= 100; ++n) admitted += ask(in_site(5, n * 256)).admitted();
    return admitted;
  };
  ASSERT_TRUE(ask(in_site(5, 0)).admitted());
  clock.advance(59s);
  EXPECT_EQ(crowd(), 59);
  clock.advance(2s);
  EXPECT_EQ(crowd(), 1) << "the 59 of two seconds ago still count";
  EXPECT_TRUE(ask(in_site(6, 0)).admitted());
}

// The new ids' tables hold every window that counts, however long its key:
// after a minute whose last second let 99 sites in, and 90 more sites asking
// a second into the next, a newcomer is never told that its own address
// asked too often, and it gets an id within a minute asking as a host does.
TEST_F(RegistrationCeilings, ANewcomerIsNeverRefusedForAnotherSitesWindows) {
  // /64s whose keys are as long as any: fd12:3456:1abc:1def::/64.
  const auto far_site = [](int site) {
    char text[64];
    std::snprintf(text, sizeof text, "fd12:3456:%x:%x::1", 0x1000 + site, 0x1000 + site);
    return std::string(text);
  };
  ASSERT_TRUE(ask(far_site(0)).admitted());
  clock.advance(59s);
  for (int site = 1; site < 100; ++site) ASSERT_TRUE(ask(far_site(site)).admitted()) << site;
  clock.advance(1500ms);
  int later = 0;
  for (int site = 100; site < 190; ++site) later += ask(far_site(site)).admitted();
  const auto first_try = clock.now();
  for (;;) {
    auto reply = ask(far_site(500));
    if (reply.admitted()) break;
    ASSERT_NE(reply.refusal, "Too many new hosts from this address; try again in a minute.")
        << later << " of the 90 sites got in";
    clock.advance(reply.retry_after.value_or(60s) + 500ms);
    ASSERT_LE(clock.now() - first_try, 60s) << "no id within a minute";
  }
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

// Five sources (IPv4 /24s, IPv6 /48s) ask for new ids without pause for two
// minutes, each from three addresses; a sixth asks as a host does, again once
// it was told to: it gets one within a minute of its first try, and a known
// host registers throughout.
TEST_F(RegistrationCeilings, FiveSourcesLeaveRoomForASixth) {
  struct Case {
    const char* name;
    std::string (*ip)(int source, int address);
    std::string known_host;
  };
  const Case cases[] = {
      {"IPv4 /24s", [](int s, int a) { return "10." + std::to_string(s) + ".0." + std::to_string(a + 1); },
       "192.0.2.1"},
      // Each address in a /56 of its own, so that only its /48 gathers them.
      {"IPv6 /48s", [](int s, int a) { return in_site(s + 1, a * 256); }, "2001:db8:ff::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir own;
    auto s = load_rendezvous_state(own.path(), {}, clock);
    ASSERT_TRUE(s) << s.error();
    state = *s;
    const std::string known_id = "424242";
    ASSERT_TRUE(ask(c.known_host, known_id).admitted());
    const auto start = clock.now();
    const auto since_start = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start); };
    int taken = 0;
    int refused = 0;
    std::optional<std::chrono::milliseconds> first_try, got_in;
    auto next_try = start + 10s;
    auto known_next = start + 10s;
    while (clock.now() - start < 120s) {
      for (int source = 0; source < 5; ++source) {
        for (int a = 0; a < 3; ++a) {
          while (ask(c.ip(source, a)).admitted()) ++taken;
        }
      }
      if (!got_in && clock.now() >= next_try) {
        if (!first_try) first_try = since_start();
        auto reply = ask(c.ip(5, 0));
        if (reply.admitted()) {
          got_in = since_start();
        } else {
          ++refused;
          // A host comes back no sooner than it was told, plus a random share
          // of a second or more: here half a second.
          next_try = clock.now() + reply.retry_after.value_or(60s) + 500ms;
        }
      }
      if (clock.now() >= known_next) {
        EXPECT_TRUE(ask(c.known_host, known_id).admitted()) << since_start().count() << " ms";
        known_next += 10s;
      }
      clock.advance(250ms);
    }
    state.reset();
    EXPECT_TRUE(got_in && *got_in - *first_try <= 60s)
        << "refused " << refused << " times; got in after "
        << (got_in ? std::to_string((*got_in - *first_try).count()) + " ms" : "never") << "; the five took " << taken;
  }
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
