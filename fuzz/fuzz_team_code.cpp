// A typed team code: what the reader accepts is "XXXX-XXXX" of upper-case
// letters and digits, which reads back as itself and names a fixed-size topic.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/team_code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view typed(reinterpret_cast<const char*>(data), size);
  auto code = lw::net::normalize_team_code(typed);
  if (!code) return 0;
  if (code->size() != 9 || (*code)[4] != '-') std::abort();
  for (std::size_t i = 0; i < code->size(); ++i) {
    const char c = (*code)[i];
    if (i != 4 && !((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) std::abort();
  }
  auto again = lw::net::normalize_team_code(*code);
  if (!again || *again != *code) std::abort();
  if (lw::net::team_topic(*code).size() != 17) std::abort();
  return 0;
}
