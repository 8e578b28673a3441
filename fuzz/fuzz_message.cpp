// One family of JSON messages: whatever the reader accepts, written again and
// read again, gives the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/codec.h"

namespace p = lw::protocol;

namespace {
#if defined(LW_FUZZ_FAMILY_host_to_server)
auto read(std::string_view t) { return p::decode_host_to_server(t); }
#elif defined(LW_FUZZ_FAMILY_host_owed)
auto read(std::string_view t) { return p::decode_host_owed(t); }
#elif defined(LW_FUZZ_FAMILY_server_to_host)
auto read(std::string_view t) { return p::decode_server_to_host(t); }
#elif defined(LW_FUZZ_FAMILY_server_to_viewer)
auto read(std::string_view t) { return p::decode_server_to_viewer(t); }
#elif defined(LW_FUZZ_FAMILY_viewer_control)
auto read(std::string_view t) { return p::decode_viewer_control(t); }
#elif defined(LW_FUZZ_FAMILY_viewer_input)
auto read(std::string_view t) { return p::decode_viewer_input(t); }
#elif defined(LW_FUZZ_FAMILY_host_event)
auto read(std::string_view t) { return p::decode_host_event(t); }
#else
#error "no message family chosen"
#endif
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = read(text);
  if (!first) return 0;
  std::string written = p::encode(*first);
  auto again = read(written);
  if (!again) std::abort();  // what we write, we must read
  if (p::encode(*again) != written) std::abort();
  return 0;
}
