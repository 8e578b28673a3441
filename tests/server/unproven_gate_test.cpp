// The gate's bookkeeping without a network: each address's share, the budget,
// who is refused and who is closed to make room.
#include "server/unproven_gate.h"

#include <gtest/gtest.h>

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
