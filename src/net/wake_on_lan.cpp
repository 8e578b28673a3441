#include "net/wake_on_lan.h"

#include <algorithm>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/buffer.hpp>

#include "core/utf8.h"
#include "net/udp.h"

namespace lw::net {

namespace asio = boost::asio;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::uint8_t> parse_mac_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return fail(std::string(kBadMacText));
  unsigned value = 0;
  for (char c : piece) {
    int digit = hex_value(c);
    if (digit < 0) return fail(std::string(kBadMacText));
    value = value * 16 + static_cast<unsigned>(digit);
    if (value > 255) return fail(std::string(kBadMacText));
  }
  return static_cast<std::uint8_t>(value);
}

Result<MacAddress> parse_mac(std::string_view text) {
  // Every piece is checked before the count, so a text without separators reads
  // as one piece too large for a byte, not as too few pieces.
  std::vector<std::uint8_t> bytes;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find_first_of(":-", start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    LW_TRY_ASSIGN(std::uint8_t byte, parse_mac_piece(piece));
    bytes.push_back(byte);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (bytes.size() != 6 || std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }) ||
      (bytes[0] & 1) != 0)
    return fail(std::string(kNotUnicastMacText));
  MacAddress mac{};
  std::copy(bytes.begin(), bytes.end(), mac.begin());
  return mac;
}

MagicPacket magic_packet(const MacAddress& mac) {
  MagicPacket packet{};
  std::fill_n(packet.begin(), 6, std::uint8_t{0xFF});
  for (std::size_t i = 0; i < 16; ++i) std::copy(mac.begin(), mac.end(), packet.begin() + 6 + 6 * i);
  return packet;
}

Result<WakeTarget> parse_wake_target(std::string_view mac_text, std::string_view broadcast_text) {
  WakeTarget target;
  LW_TRY_ASSIGN(target.mac, parse_mac(mac_text));
  if (!lw::utf8::is_valid(broadcast_text)) return fail(std::string(kBadBroadcastText));
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(lw::utf8::trim(broadcast_text)), ec);
  if (ec) return fail(std::string(kBadBroadcastText));
  if (!address.is_v4()) return fail(std::string(kIpv6BroadcastText));
  target.broadcast = address.to_v4().to_bytes();
  return target;
}

Result<void> send_wake(const WakeTarget& target) {
  const MagicPacket packet = magic_packet(target.mac);
  asio::io_context io;
  auto socket = bind_any_udp(io);
  if (!socket) return fail("Could not open a UDP socket: " + socket.error());
  boost::system::error_code ec;
  socket->set_option(asio::socket_base::broadcast(true), ec);
  if (ec) return fail("Could not enable broadcast: " + ec.message());
  const asio::ip::udp::endpoint to(asio::ip::address_v4(target.broadcast), kWakeOnLanPort);
  socket->send_to(asio::buffer(packet), to, 0, ec);
  if (ec) return fail("Could not send the Wake-on-LAN packet: " + ec.message());
  return ok();
}

Result<void> wake_on_lan(std::string_view mac_text, std::string_view broadcast_text) {
  LW_TRY_ASSIGN(WakeTarget target, parse_wake_target(mac_text, broadcast_text));
  return send_wake(target);
}

}  // namespace lw::net
