// What the commands and the event forwarder need of the desktop's windows. The
// webview program implements it; without a display there is none, and tests
// record the calls.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/result.h"

namespace lw::desktop {

struct ViewerWindow {
  std::string label;        // "remote-{id}-{n}"
  std::string title;        // "Lanternwick — {id}"
  std::string init_script;  // "window.__OSTRANE__ = {…};"
  int width = 1280;
  int height = 800;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // The screen's work area (width, height in logical units); none when unknown.
  virtual std::optional<std::pair<int, int>> work_area() = 0;
  // A window on the viewer page; the error is the toolkit's text.
  virtual Result<void> open_viewer(ViewerWindow window) = 0;
  // Show and focus "main" (the tray's items).
  virtual void show_main() = 0;
  // Restore, show, focus and flash "main" (an approval request).
  virtual void bring_main_forward() = 0;
  // An event with a JSON payload to every page.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
  // The same to the pages of window `label` only. Any thread.
  virtual void emit_to(const std::string& label, const std::string& event, const std::string& payload_json) = 0;
};

}  // namespace lw::desktop
