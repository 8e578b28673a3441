#include "screen/screen_check.h"

namespace lw::screen {

Result<void> check_screen(ScreenSource& source) {
  auto ready = source.can_capture();
  if (ready) return {};
  return fail("no screen to share: " + ready.error() +
              "; run the host in a desktop session (with DISPLAY set to its X display), or with "
              "OSTRANE_TEST_PATTERN=1 to share a test pattern");
}

Result<void> check_screen() {
  auto source = screen_source_factory()();
  return check_screen(*source);
}

std::string no_screen_close_reason(std::string_view line) { return "The host has " + std::string(line) + "."; }

}  // namespace lw::screen
