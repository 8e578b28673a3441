// host.json: a file the reader accepts, written again, reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = lw::host::parse_host_config(text);
  if (!config) return 0;
  auto written = lw::host::host_config_json(*config);
  auto again = lw::host::parse_host_config(written);
  if (!again || lw::host::host_config_json(*again) != written) std::abort();
  return 0;
}
