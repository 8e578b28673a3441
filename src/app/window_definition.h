// How a predefined window looks and behaves when it is created, and the one
// such window of this program, "main".
#pragma once

#include <optional>
#include <string>

namespace lw::app {

// The settings a window takes from its definition. Settings that only other
// systems' window toolkits know are left out; absent optionals leave the
// choice to the toolkit (position, maximum size, theme, ...).
struct WindowDefinition {
  std::string label;
  bool create_at_start = true;
  std::string page;  // an application page such as "index.html"
  bool file_drop = true;
  bool centered = false;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool scripts_disabled = false;
  bool autofill = true;
};

// "main": index.html, 880 x 600, at least 420 x 560, created hidden, titled
// with the bare product name (the shell adds the version when it shows it).
WindowDefinition main_window_definition();

}  // namespace lw::app
