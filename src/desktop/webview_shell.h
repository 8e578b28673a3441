// The desktop with windows: the main window, the tray, and the pages' commands
// through the webview layer's bridge.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"
#include "desktop/desktop.h"
#include "desktop/runtime.h"

namespace lw::desktop {

using InstanceRequest = std::function<Result<void>(Desktop&, const std::string& line)>;

// A start that ends before any window: `prefix` and `reason` as one line on
// standard error, and `reason` in a message window (when the display opens),
// since a desktop started from the applications menu has no terminal. Returns
// once that window is closed.
void tell_start_failure(const std::string& prefix, const std::string& reason);

// Runs until quit_app lets the program end; the exit code.
int run_windowed(RuntimeOptions options, const std::filesystem::path& runtime_dir, bool background,
                 InstanceRequest on_request);

}  // namespace lw::desktop
