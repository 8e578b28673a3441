// A line of the tunnel client's error output: an address found in it is a
// quick-tunnel https address, taken whole from the line, with no blank, quote
// or bar, and found again in itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/internet_exposure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto url = lw::net::tunnel_address_in(line);
  if (!url) return 0;
  if (!url->starts_with("https://") || !url->ends_with(lw::net::kQuickTunnelSuffix)) std::abort();
  if (url->find_first_of(" \t\r\n\"|") != std::string::npos) std::abort();
  if (line.find(*url) == std::string_view::npos) std::abort();
  if (lw::net::tunnel_address_in(*url) != url) std::abort();
  return 0;
}
