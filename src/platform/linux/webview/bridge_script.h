// The page-side half of the command bridge, run first in every page.
#pragma once

#include <string>
#include <string_view>

namespace lw::platform::webview {

// Name of the script message handler the bridge posts calls to.
inline constexpr std::string_view kMessageHandler = "lanternwick";

// Defines window.__LANTERNWICK_IPC__ (invoke, listen, emit, emitTo, label) for
// a page of the window `window_label`.
std::string bridge_script(std::string_view window_label);

}  // namespace lw::platform::webview
