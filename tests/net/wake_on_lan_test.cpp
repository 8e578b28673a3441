#include "net/wake_on_lan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>


namespace lw::net {
namespace {

const MacAddress kMac{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};

TEST(WakeOnLan, MacTexts) {
  struct Case {
    const char* text;
    std::optional<std::string_view> error;  // none: parses to kMac
  };
  const Case cases[] = {
      {"00-11-22-aa-bb-cc", std::nullopt},
      {"00:11:22:AA:BB:CC", std::nullopt},
      {"0:11:22:aa:bb:cc", std::nullopt},
      {"00:11-22:aA-bB:+cc", std::nullopt},
      {"0000:011:22:aa:bb:0cc", std::nullopt},
      {"001122AABBCC", kBadMacText},
      {"", kBadMacText},
      {" 00:11:22:AA:BB:CC", kBadMacText},
      {"00: 11:22:AA:BB:CC", kBadMacText},
      {"00::11:22:AA:BB", kBadMacText},
      {"00:11:22:AA:BB:+", kBadMacText},
      {"00:11:22:AA:BB:-1", kBadMacText},
      {"00:11:22:AA:BB:100", kBadMacText},
      {"00:11:22:AA:BB:CG", kBadMacText},
      {"00:11:22:AA:BB", kNotUnicastMacText},
      {"00:11:22:AA:BB:CC:DD", kNotUnicastMacText},
      {"01:00:5E:00:00:01", kNotUnicastMacText},
      {"FF:FF:FF:FF:FF:FF", kNotUnicastMacText},
      {"00:00:00:00:00:00", kNotUnicastMacText},
  };
  for (const auto& c : cases) {
    auto mac = parse_mac(c.text);
    if (c.error) {
      ASSERT_FALSE(mac) << c.text;
      EXPECT_EQ(mac.error(), *c.error) << c.text;
    } else {
      ASSERT_TRUE(mac) << c.text << ": " << mac.error();
      EXPECT_EQ(*mac, kMac) << c.text;
    }
  }
}

TEST(WakeOnLan, BroadcastTextsAreCheckedBeforeAnythingIsSent) {
  EXPECT_EQ(wake_on_lan("00:11:22:AA:BB:CC", "").error(), kBadBroadcastText);
  EXPECT_EQ(wake_on_lan("00:11:22:AA:BB:CC", "192.168.1").error(), kBadBroadcastText);
  EXPECT_EQ(wake_on_lan("00:11:22:AA:BB:CC", "broadcast").error(), kBadBroadcastText);
  EXPECT_EQ(wake_on_lan("00:11:22:AA:BB:CC", "::1").error(), kIpv6BroadcastText);
  // The MAC is looked at first.
  EXPECT_EQ(wake_on_lan("nope", "::1").error(), kBadMacText);
}

TEST(WakeOnLan, MagicPacketLayout) {
  const MagicPacket packet = magic_packet(kMac);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF);
  for (std::size_t i = 6; i < packet.size(); ++i) EXPECT_EQ(packet[i], kMac[(i - 6) % 6]) << i;
}

}  // namespace
}  // namespace lw::net
