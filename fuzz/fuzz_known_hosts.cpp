// hosts.json: any bytes give a table (an unreadable file gives an empty one),
// and a table read, written again, reads back equal.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/known_hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto table = lw::server::parse_known_hosts(text);
  if (table.empty()) return 0;
  if (lw::server::parse_known_hosts(lw::server::format_known_hosts(table)) != table) std::abort();
  return 0;
}
