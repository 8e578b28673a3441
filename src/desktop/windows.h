// The desktop's windows: the tray menu and the main window it brings back, and
// one viewer window per outgoing view. Everything here addresses windows through
// the webview layer's App; the window operations run on its UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/webview.h"

namespace lw::desktop {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayTooltip = "Lanternwick — available for connections";
inline constexpr std::string_view kTrayShowItem = "show";
inline constexpr std::string_view kTrayQuitItem = "quit";
// Emitted to every page by the tray's quit item; the main-window page answers
// with its password prompt.
inline constexpr std::string_view kRequestQuitEvent = "request-quit";

// The tray icon with its two items, "Open Lanternwick" and "Quit Lanternwick…".
platform::webview::TraySpec tray_spec(platform::webview::RgbaImage icon,
                                      std::function<void(const std::string& id)> on_item);

// A chosen tray item: "show" shows and focuses the main window; "quit" does the
// same and then asks the pages for the quit prompt. Without a main window, and
// for any other id, nothing happens. UI thread.
void on_tray_item(platform::webview::App& app, std::string_view id);

// An incoming session waits for approval: the main window comes forward and
// carries the urgency hint until the user turns to it. UI thread.
void bring_main_forward(platform::webview::App& app);

// What a viewer window's page learns about its target, as window.__OSTRANE__.
struct EmbedSettings {
  std::string id;                     // the host id
  bool p2p = false;                   // typed as an id: try the direct path first
  std::optional<std::string> server;  // http(s) base of the rendezvous server
};

// Compact JSON with the members in key order: embedded, id, p2p, server.
std::string embed_settings_json(const EmbedSettings& settings);
// "window.__OSTRANE__ = {json};", run before the viewer page's own script.
std::string embed_settings_script(const EmbedSettings& settings);

struct Size {
  int width = 0;
  int height = 0;
};

// A viewer window is 1280 x 800, cut down with the same shape to nine tenths of
// a smaller screen; without a known screen size it is 1280 x 800.
Size viewer_window_size(std::optional<Size> screen);

// Opens viewer windows labelled "remote-{id}-{n}", n from a counter of this run
// that only goes up, so a closed window's label never comes back.
class ViewerWindows {
 public:
  // `screen` gives the screen's size in logical pixels when it is known.
  explicit ViewerWindows(std::function<std::optional<Size>()> screen = {}) : screen_(std::move(screen)) {}

  // Opens the window on the calling (UI) thread; answers its label.
  Result<std::string> open(platform::webview::App& app, const EmbedSettings& target);
  // From any thread: the window is opened on the UI thread, then `done` runs there.
  void open_later(platform::webview::App& app, EmbedSettings target,
                  std::function<void(Result<std::string>)> done);

 private:
  std::function<std::optional<Size>()> screen_;
  std::atomic<std::uint64_t> opened_{0};
};

}  // namespace lw::desktop
