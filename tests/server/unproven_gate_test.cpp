// The gate's bookkeeping without a network: each address's share, the budget,
// and who is closed to make room.
#include "server/unproven_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lw::server {
namespace {

constexpr std::size_t kKib = 1024;

TEST(UnprovenGate, OldestLargeHoldersMakeRoomAndAddressesKeepTheirShare) {
  UnprovenGate gate(UnprovenLimits{1024 * kKib, 3});
  std::vector<std::string> closed;
  auto admit = [&](const std::string& address, const std::string& name) {
    return gate.admit(address, [&closed, name] { closed.push_back(name); });
  };
  auto headers = admit("203.0.113.5", "headers");
  auto a1 = admit("192.0.2.1", "a1"), a2 = admit("192.0.2.1", "a2"), a3 = admit("192.0.2.1", "a3");
  ASSERT_TRUE(headers && a1 && a2 && a3);
  EXPECT_FALSE(admit("192.0.2.1", "a4")) << "a fourth unproven connection from one address";
  auto b = admit("198.51.100.7", "b");
  auto idle = admit("198.51.100.8", "idle");
  auto proven = admit("198.51.100.9", "proven");
  ASSERT_TRUE(b && idle && proven);

  EXPECT_TRUE(proven->hold(300 * kKib));
  proven->prove();  // leaves with its bytes; never closed to make room
  EXPECT_FALSE(proven->hold(1));
  EXPECT_TRUE(headers->hold(4 * kKib));
  EXPECT_TRUE(a1->hold(400 * kKib));
  EXPECT_TRUE(a2->hold(300 * kKib));
  EXPECT_TRUE(a3->hold(200 * kKib));
  EXPECT_TRUE(a3->hold(100 * kKib)) << "a smaller hold replaces the larger";
  EXPECT_EQ(gate.used(), 804 * kKib);
  EXPECT_FALSE(b->hold(1025 * kKib)) << "more than the whole budget";
  EXPECT_TRUE(closed.empty());

  // Room for 700 KiB: the oldest large holders go; the older request that
  // holds only its headers, and the one holding nothing, stay.
  EXPECT_TRUE(b->hold(700 * kKib));
  EXPECT_EQ(closed, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(gate.used(), 804 * kKib);
  EXPECT_FALSE(a1->hold(10)) << "a connection closed to make room holds nothing more";
  EXPECT_TRUE(idle->hold(0));
  // Only when the large holders are not enough do the small ones go too.
  EXPECT_TRUE(b->hold(1024 * kKib));
  EXPECT_EQ(closed, (std::vector<std::string>{"a1", "a2", "a3", "headers"}));

  // A closed connection's place stays taken until it has gone.
  EXPECT_FALSE(admit("192.0.2.1", "a5"));
  a1.reset();
  EXPECT_TRUE(admit("192.0.2.1", "a6"));
  b.reset();
  EXPECT_EQ(gate.used(), 0u);
}

}  // namespace
}  // namespace lw::server
