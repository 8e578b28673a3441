// The page-side half of the command bridge, run first in every page.
#pragma once

#include <string_view>

namespace lw::platform::webview {

// Name of the script message handler the bridge posts calls to.
inline constexpr std::string_view kMessageHandler = "lanternwick";

// Defines window.__LANTERNWICK_IPC__ (invoke, listen, emit, emitTo).
std::string_view bridge_script();

}  // namespace lw::platform::webview
