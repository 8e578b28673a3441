// audit.log read back from its end: the lines come last first, each as a
// forward split of the bytes gives it (a carriage return before its line feed
// removed), those longer than the bound marked too long, and nothing follows
// the first. The first two bytes choose the bound and the block size, so that
// lines cross blocks in every way.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_reader.h"
#include "server/lines_from_end.h"

namespace {

// A file in memory, named through /proc so that it opens like any other;
// nothing is left behind however the fuzzer ends.
int scratch_fd() {
  static const int fd = ::memfd_create("audit.log", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max_line = data[0] % 64;
  const std::size_t block = 1 + data[1] % 32;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  if (scratch_fd() < 0 || ::ftruncate(scratch_fd(), 0) != 0 ||
      ::pwrite(scratch_fd(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
  auto file = lw::platform::FileReader::open("/proc/self/fd/" + std::to_string(scratch_fd()));
  if (!file) std::abort();

  std::vector<std::string_view> expected;
  for (std::size_t at = 0; at < bytes.size();) {
    auto end = bytes.find('\n', at);
    if (end == std::string_view::npos) end = bytes.size();
    expected.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  lw::server::LinesFromEnd lines(*file, bytes.size(), max_line, block);
  for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
    auto line = lines.next();
    if (!line || line->too_long != (it->size() > max_line)) std::abort();
    std::string_view want = *it;
    if (!want.empty() && want.back() == '\r') want.remove_suffix(1);
    if (!line->too_long && line->text != want) std::abort();
  }
  if (lines.next() || lines.failed()) std::abort();
  return 0;
}
