// Wake-on-LAN: a magic packet for a network card's MAC address, broadcast on UDP
// port 9. The texts are the ones the user sees.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace lw::net {

using MacAddress = std::array<std::uint8_t, 6>;
using MagicPacket = std::array<std::uint8_t, 102>;

inline constexpr std::uint16_t kWakeOnLanPort = 9;

inline constexpr std::string_view kBadMacText = "Enter a valid MAC address (for example, 00:11:22:AA:BB:CC).";
inline constexpr std::string_view kNotUnicastMacText = "Enter a valid unicast MAC address with six hexadecimal bytes.";
inline constexpr std::string_view kBadBroadcastText = "Enter a valid IPv4 broadcast address, such as 192.168.1.255.";
inline constexpr std::string_view kIpv6BroadcastText = "Wake-on-LAN currently supports IPv4 broadcast addresses only.";

// One piece between separators: an optional "+", then hex digits (either case,
// leading zeros allowed) worth at most 255.
Result<std::uint8_t> parse_mac_piece(std::string_view piece);

// The whole MAC text, split at every ":" and "-" (not trimmed): six pieces, not
// all zero, the first byte even (no group address).
Result<MacAddress> parse_mac(std::string_view text);

// Six 0xFF bytes, then the MAC sixteen times.
MagicPacket magic_packet(const MacAddress& mac);

// What a wake-up is sent for and to, both texts checked.
struct WakeTarget {
  MacAddress mac{};
  std::array<std::uint8_t, 4> broadcast{};  // IPv4, network order
};

// Checks both texts without sending anything; the error is the sentence to show.
Result<WakeTarget> parse_wake_target(std::string_view mac, std::string_view broadcast);

// Sends one magic packet to (broadcast, 9).
Result<void> send_wake(const WakeTarget& target);

// Checks both texts, then sends one magic packet to (broadcast, 9). The error is
// the sentence to show.
Result<void> wake_on_lan(std::string_view mac, std::string_view broadcast);

}  // namespace lw::net
