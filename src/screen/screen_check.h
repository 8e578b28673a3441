// Whether this host has a screen to share. A host without one (no X display,
// as in a container or over SSH) still runs, so its user is told at start and a
// viewer is told instead of waiting for a first frame that never comes.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "screen/screen_source.h"

namespace lw::screen {

// The source screen_source_factory() picks (OSTRANE_TEST_PATTERN, else the
// session's display), asked now. The error is one line: that there is no
// screen to share, why, and how to get one, e.g. "no screen to share: DISPLAY
// is not set (no X display to connect to); run the host in a desktop session
// (with DISPLAY set to its X display), or with OSTRANE_TEST_PATTERN=1 to share
// a test pattern".
Result<void> check_screen();

// The same question of one source.
Result<void> check_screen(ScreenSource& source);

// What a viewer admitted to a host without a screen is told as its session
// ends, from check_screen's line: "The host has no screen to share: …".
std::string no_screen_close_reason(std::string_view line);

}  // namespace lw::screen
