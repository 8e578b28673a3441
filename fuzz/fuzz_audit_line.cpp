// One audit.log line: an entry the reader accepts, written again, reads back equal.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/audit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto entry = lw::server::parse_audit_entry(line);
  if (!entry) return 0;
  auto again = lw::server::parse_audit_entry(lw::server::format_audit_entry(*entry));
  if (!again || !(*again == *entry)) std::abort();
  return 0;
}
