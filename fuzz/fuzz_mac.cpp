// A typed MAC address: what the reader accepts is a unicast, non-zero address
// that, written in the usual form, reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "net/wake_on_lan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto mac = lw::net::parse_mac(text);
  if (!mac) return 0;
  const auto& m = *mac;
  if ((m[0] & 1) != 0 || (m[0] | m[1] | m[2] | m[3] | m[4] | m[5]) == 0) std::abort();
  char again[18];
  std::snprintf(again, sizeof again, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  auto reread = lw::net::parse_mac(again);
  if (!reread || *reread != m) std::abort();
  if (lw::net::magic_packet(m)[101] != m[5]) std::abort();
  return 0;
}
