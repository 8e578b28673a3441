// Which known ids make room for new ones at the ceiling, on a state in a temp
// folder with a clock of the test's own (a day and 90 days pass in a step): a
// table full of ids that registered once and went lets newcomers in, the ids
// of connected hosts and of hosts that came back stay, a source that keeps
// registering new ids pushes out no more than its share of the others', and
// all of it holds after a restart on the same folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "platform/files.h"
#include "server/address_key.h"
#include "server/known_hosts.h"
#include "server/registry.h"
#include "support/temp_dir.h"

namespace lw::server {
namespace {

using namespace std::chrono_literals;

const std::string kKey(64, 'k');
constexpr std::uint64_t kStart = 1'800'000'000;
constexpr std::size_t kCeiling = 300;  // each source's share is 3

std::string address(const char* format, int a, int b) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

class HostProbationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.set_unix_secs(kStart);
    start();
  }

  // On the data folder as it is, as a server that starts again.
  void start() {
    auto s = load_rendezvous_state(dir.path(), {}, clock);
    ASSERT_TRUE(s) << s.error();
    state = *s;
    // Only the ceiling limits the newcomers here.
    RegistrationLimits limits;
    limits.max_known_ids = kCeiling;
    limits.new_ids_per_address = limits.new_ids_per_56 = limits.new_ids_per_48 = 100'000;
    limits.new_ids_per_minute = 100'000;
    limits.per_address = limits.per_56 = limits.per_48 = 100'000;
    state->registrations = RegistrationWindows(limits);
  }
  void restart() {
    state.reset();
    start();
  }

  Admission ask(const std::string& ip, std::optional<std::string> id = std::nullopt) {
    return admit_host(*state, {std::move(id), kKey, "name", "os", "1.0", ip});
  }
  // A host that registers once and goes: its id, or "" when refused.
  std::string come_and_go(const std::string& ip) {
    auto a = ask(ip);
    if (!a.admitted()) return "";
    unregister_host(*state, a.id, 0);
    return a.id;
  }

  std::set<std::string> ids() {
    std::lock_guard lock(state->known->mutex());
    std::set<std::string> out;
    for (const auto& [id, host] : state->known->table()) out.insert(id);
    return out;
  }
  static std::size_t count_in(const std::set<std::string>& of, const std::set<std::string>& in) {
    std::size_t n = 0;
    for (const auto& id : of) n += in.count(id);
    return n;
  }

  test::TempDir dir;
  ManualClock clock;
  std::shared_ptr<RendezvousState> state;
};

// 15 networks fill the table with ids that registered once and went, one host
// of the first staying connected from before them. A newcomer gets an id in
// the place of one that went, never the connected one's; after a restart the
// host comes back, and 600 newcomers, each registering once and going, all
// get ids: every id of the crowd goes, and the connected host's never.
TEST_F(HostProbationTest, NewcomersTakeThePlacesOfIdsThatCameOnceNeverAConnectedOne) {
  auto connected = ask("10.0.0.200");
  ASSERT_TRUE(connected.admitted());
  std::set<std::string> crowd;
  for (int i = 0; i + 1 < static_cast<int>(kCeiling); ++i) {
    clock.advance(1s);
    auto id = come_and_go(address("10.%d.0.%d", i % 15, i / 15 + 1));
    ASSERT_FALSE(id.empty()) << i;
    crowd.insert(id);
  }
  ASSERT_EQ(ids().size(), kCeiling);

  clock.advance(1h);
  auto newcomer = ask("192.0.2.1");
  EXPECT_TRUE(newcomer.admitted()) << newcomer.refusal;
  EXPECT_EQ(ids().size(), kCeiling);
  EXPECT_TRUE(ids().contains(connected.id));

  restart();
  EXPECT_TRUE(ask("10.0.0.200", connected.id).admitted()) << "the host comes back with its id";
  clock.advance(1h);
  int admitted = 0;
  bool kept = true;
  for (int n = 0; n < 600; ++n) {
    admitted += !come_and_go(address("172.%d.%d.1", 16 + n / 256, n % 256)).empty();
    kept = kept && ids().contains(connected.id);
  }
  EXPECT_EQ(admitted, 600);
  EXPECT_TRUE(kept);
  EXPECT_EQ(ids().size(), kCeiling);
  EXPECT_EQ(count_in(crowd, ids()), 0u);
}

// 100 networks hold 3 ids each, their share, of ids that came once; then one
// network registers 50 new ids. It pushes out 3 of the others' and then takes
// the places of its own, least recently seen first; if its hosts stay
// connected, the rest of its newcomers are refused as busy. The same for an
// IPv6 site's many /64s as for an IPv4 /24's addresses.
TEST_F(HostProbationTest, ASourceThatKeepsRegisteringPushesOutOnlyItsShareOfTheOthers) {
  struct Case {
    const char* what;
    const char* format;  // the source's k-th address, from (k / 256, k % 256)
    bool stay;
    int admitted;
  };
  const Case cases[] = {
      {"IPv4 /24, hosts that go", "10.250.%d.%d", false, 50},
      {"IPv6 /48, hosts that go", "2001:db8:9:%x%02x::1", false, 50},
      {"IPv4 /24, hosts that stay", "10.250.%d.%d", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::set<std::string> others;
    for (int s = 0; s < 100; ++s) {
      for (int k = 0; k < 3; ++k) {
        clock.advance(1s);
        others.insert(come_and_go(address("10.%d.0.%d", s, k + 1)));
      }
    }
    ASSERT_EQ(ids().size(), kCeiling);

    std::vector<std::string> own;
    for (int k = 0; k < 50; ++k) {
      clock.advance(1s);
      auto a = ask(address(c.format, 0, k + 1));
      if (!a.admitted()) {
        EXPECT_EQ(a.refusal, "This server is busy: it keeps as many hosts as it may.");
        continue;
      }
      own.push_back(a.id);
      if (!c.stay) unregister_host(*state, a.id, 0);
    }
    EXPECT_EQ(static_cast<int>(own.size()), c.admitted);
    EXPECT_EQ(count_in(others, ids()), kCeiling - 3);
    EXPECT_EQ(ids().size(), kCeiling);
    // Its own newest ids are what it keeps.
    for (std::size_t k = 0; k < own.size(); ++k) EXPECT_EQ(ids().contains(own[k]), k + 3 >= own.size()) << k;

    // The next case starts on an empty folder.
    state.reset();
    std::filesystem::remove(dir.path() / "hosts.json");
    start();
  }
}

// A table of ids kept from before first registrations were written down: all
// of them proved themselves. Newcomers take the places of those unseen for 90
// days, least recently seen first, and no other; once those are gone a
// newcomer is refused as busy.
TEST_F(HostProbationTest, IdsUnseenFor90DaysMakeRoomWhenNoneIsOnProbation) {
  KnownHostTable old;
  std::vector<std::string> unseen;
  for (int i = 0; i < static_cast<int>(kCeiling); ++i) {
    const std::string id = std::to_string(500'000'000 + i);
    // Every 60th was last seen 100 days ago, those further on earlier.
    const bool away = i % 60 == 0;
    const std::uint64_t days = away ? 100 + static_cast<std::uint64_t>(i) / 60 : 10;
    old[id] = KnownHost{std::string(64, 'a'), "pc", "Linux", "1", "192.0.2.9", kStart - days * 86'400, "", {}, ""};
    if (away) unseen.insert(unseen.begin(), id);
  }
  ASSERT_TRUE(platform::write_file_atomic(dir.path() / "hosts.json", format_known_hosts(old), 0600));
  restart();

  int n = 0;
  for (const auto& id : unseen) {
    ASSERT_TRUE(ids().contains(id));
    auto newcomer = ask(address("198.51.%d.%d", ++n, 1));
    EXPECT_TRUE(newcomer.admitted()) << newcomer.refusal;
    EXPECT_FALSE(ids().contains(id));
  }
  EXPECT_EQ(ask("203.0.113.1").refusal, "This server is busy: it keeps as many hosts as it may.");
  EXPECT_EQ(ids().size(), kCeiling);
}

// An id counts against the /24 or the /48 it first registered from.
TEST(IdSource, AnIPv4Slash24OrAnIPv6Slash48) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.77", "192.0.2.0/24"},
      {"::ffff:192.0.2.77", "192.0.2.0/24"},
      {"2001:db8:1:ff00:aaaa::1", "2001:db8:1::/48"},
      {"2001:db8:2::1", "2001:db8:2::/48"},
      {"not an address", "not an address"},
  };
  for (const auto& [ip, source] : cases) EXPECT_EQ(id_source(ip), source) << ip;
}

}  // namespace
}  // namespace lw::server
