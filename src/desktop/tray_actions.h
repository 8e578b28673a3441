// The tray menu's two items and the window-label rules the window code follows.
#pragma once

#include <string_view>

#include "desktop/window_host.h"

namespace lw::desktop {

inline constexpr std::string_view kTrayTooltip = "Lanternwick \u2014 available for connections";
inline constexpr std::string_view kTrayShowId = "show";
inline constexpr std::string_view kTrayShowText = "Open Lanternwick";
inline constexpr std::string_view kTrayQuitId = "quit";
inline constexpr std::string_view kTrayQuitText = "Quit Lanternwick\u2026";

// "show": show and focus "main". "quit": the same, then "request-quit" (null)
// to every page; the page asks for the password. Other ids: nothing.
void on_tray_item(WindowHost& windows, std::string_view id);

}  // namespace lw::desktop
