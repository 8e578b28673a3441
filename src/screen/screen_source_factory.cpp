#include <cstdlib>
#include <string_view>

#include "screen/real_screens.h"
#include "screen/screen_source.h"
#include "screen/test_pattern.h"

namespace lw::screen {

ScreenSourceMaker screen_source_factory() {
  const char* value = std::getenv("OSTRANE_TEST_PATTERN");
  // Only exactly "1" counts: "1 ", "01", "yes", "true" and empty do not.
  bool test_pattern = value != nullptr && std::string_view(value) == "1";
  if (test_pattern) {
    return [] { return std::unique_ptr<ScreenSource>(std::make_unique<TestPattern>()); };
  }
  return [] { return make_real_screens(); };
}

}  // namespace lw::screen
