// The gate's bookkeeping without a network: each address's share, the budget,
// who is refused and who is closed to make room.
#include "server/unproven_gate.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <optional>
#include <string>
#include <vector>

namespace lw::server {
namespace {

constexpr std::size_t kKib = 1024;

TEST(UnprovenGate, LargeSharesAreRefusedSmallOnesMakeRoomAndAddressesKeepTheirShare) {
  // 1 MiB, of which large shares may take 896 KiB together.
  UnprovenGate gate(UnprovenLimits{1024 * kKib, 3});
  std::vector<std::string> closed;
  auto admit = [&](const std::string& address, const std::string& name) {
    return gate.admit(address, [&closed, name] { closed.push_back(name); });
  };
  auto headers = admit("203.0.113.5", "headers");
  auto a1 = admit("192.0.2.1", "a1"), a2 = admit("192.0.2.1", "a2"), a3 = admit("192.0.2.1", "a3");
  ASSERT_TRUE(headers && a1 && a2 && a3);
  EXPECT_FALSE(admit("192.0.2.1", "a4")) << "a fourth unproven connection from one address";
  auto b = admit("198.51.100.7", "b"), c = admit("198.51.100.8", "c"), d = admit("198.51.100.9", "d");
  auto proven = admit("198.51.100.10", "proven");
  ASSERT_TRUE(b && c && d && proven);

  EXPECT_TRUE(proven->hold(300 * kKib));
  proven->prove();  // leaves with its bytes; never closed to make room
  EXPECT_FALSE(proven->hold(1));
  EXPECT_TRUE(headers->hold(4 * kKib));
  EXPECT_TRUE(a1->hold(300 * kKib));
  EXPECT_TRUE(a2->hold(400 * kKib));
  EXPECT_TRUE(a2->hold(200 * kKib)) << "a smaller hold replaces the larger";
  EXPECT_TRUE(a3->hold(390 * kKib));
  EXPECT_EQ(gate.used(), 894 * kKib);
  // A large share beyond the room for large ones is refused; nobody goes for it.
  EXPECT_FALSE(b->hold(100 * kKib));
  EXPECT_TRUE(closed.empty());

  // Small shares may use the rest, then take the room of the oldest large holders.
  EXPECT_TRUE(b->hold(64 * kKib));
  EXPECT_TRUE(c->hold(60 * kKib));
  EXPECT_TRUE(closed.empty());
  EXPECT_TRUE(d->hold(20 * kKib));
  EXPECT_EQ(closed, (std::vector<std::string>{"a1"}));
  EXPECT_FALSE(a1->hold(10)) << "a connection closed to make room holds nothing more";
  EXPECT_EQ(gate.used(), (4 + 200 + 390 + 64 + 60 + 20) * kKib);

  // A closed connection's place stays taken until it has gone.
  EXPECT_FALSE(admit("192.0.2.1", "a5"));
  a1.reset();
  EXPECT_TRUE(admit("192.0.2.1", "a6"));
}

// The /64s of an IPv6 site keep 64 unproven connections each, and together
// 128 per /56 and 256 per /48, however many of them come; another site has
// its own, and a connection that moves into a full site stays where it was.
TEST(UnprovenGate, AnIpv6SiteKeepsItsShareHoweverManyNetworksCome) {
  UnprovenGate gate(UnprovenLimits{});
  std::vector<UnprovenSlot> held;
  const auto in_site = [](int site, int n) {
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:%x:%x::1", site, n);
    return std::string(text);
  };
  const auto admit_from = [&](int site, int first, int step, int networks, int each) {
    int admitted = 0;
    for (int i = 0; i < networks; ++i) {
      for (int k = 0; k < each; ++k) {
        if (auto slot = gate.admit(in_site(site, first + i * step), [] {})) {
          held.push_back(std::move(*slot));
          ++admitted;
        }
      }
    }
    return admitted;
  };
  EXPECT_EQ(admit_from(1, 0, 0, 1, 100), 64) << "one /64";
  EXPECT_EQ(admit_from(1, 1, 1, 10, 10), 64) << "ten /64s of its /56";
  EXPECT_EQ(admit_from(1, 256, 256, 100, 10), 128) << "/64s of other /56s of its /48";
  EXPECT_EQ(admit_from(2, 0, 256, 10, 10), 100) << "another site";
  auto elsewhere = gate.admit("192.0.2.1", [] {});
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->move_to(in_site(1, 9 * 256)));
  EXPECT_TRUE(elsewhere->move_to(in_site(3, 0)));
  held.clear();
  EXPECT_TRUE(gate.admit(in_site(1, 9 * 256), [] {}));
}

TEST(UnprovenGate, WithOnlySmallHoldersTheOldestGo) {
  UnprovenGate gate(UnprovenLimits{100 * kKib, 10});
  std::vector<int> closed;
  std::vector<std::optional<UnprovenSlot>> slots;
  for (int i = 0; i < 4; ++i) {
    slots.push_back(gate.admit("192.0.2.1", [&closed, i] { closed.push_back(i); }));
    ASSERT_TRUE(slots.back());
  }
  EXPECT_TRUE(slots[0]->hold(40 * kKib));
  EXPECT_TRUE(slots[1]->hold(0));
  EXPECT_TRUE(slots[2]->hold(40 * kKib));
  EXPECT_TRUE(slots[3]->hold(60 * kKib));
  EXPECT_EQ(closed, (std::vector<int>{0}));
  EXPECT_FALSE(slots[3]->hold(101 * kKib)) << "more than the whole budget";
  slots.clear();
  EXPECT_EQ(gate.used(), 0u);
}

}  // namespace
}  // namespace lw::server
