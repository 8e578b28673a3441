#include "desktop/windows.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

namespace lw::desktop {

namespace wv = platform::webview;

namespace {

constexpr std::string_view kViewerPage = "viewer.html";
constexpr Size kViewerSize{1280, 800};

}  // namespace

wv::TraySpec tray_spec(wv::RgbaImage icon, std::function<void(const std::string& id)> on_item) {
  wv::TraySpec spec;
  spec.icon = std::move(icon);
  spec.tooltip = std::string(kTrayTooltip);
  spec.items = {{std::string(kTrayShowItem), "Open Lanternwick"}, {std::string(kTrayQuitItem), "Quit Lanternwick…"}};
  spec.on_item = std::move(on_item);
  return spec;
}

void on_tray_item(wv::App& app, std::string_view id) {
  if (id != kTrayShowItem && id != kTrayQuitItem) return;
  if (!app.has_window(kMainWindow)) return;
  app.show(kMainWindow);
  if (id == kTrayQuitItem) app.emit(std::string(kRequestQuitEvent), "null");
}

void bring_main_forward(wv::App& app) {
  if (!app.has_window(kMainWindow)) return;
  app.show(kMainWindow);
  app.request_attention(kMainWindow);
}

std::string embed_settings_json(const EmbedSettings& settings) {
  // nlohmann's default object keeps its keys sorted, which is the order wanted.
  nlohmann::json j = {{"embedded", true}, {"id", settings.id}, {"p2p", settings.p2p}, {"server", nullptr}};
  if (settings.server) j["server"] = *settings.server;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string embed_settings_script(const EmbedSettings& settings) {
  return "window.__OSTRANE__ = " + embed_settings_json(settings) + ";";
}

Size viewer_window_size(std::optional<Size> screen) {
  if (!screen || screen->width <= 0 || screen->height <= 0) return kViewerSize;
  const double room_w = screen->width * 0.9;
  const double room_h = screen->height * 0.9;
  const double scale = std::min({1.0, room_w / kViewerSize.width, room_h / kViewerSize.height});
  return {std::max(1, static_cast<int>(kViewerSize.width * scale)), std::max(1, static_cast<int>(kViewerSize.height * scale))};
}

Result<std::string> ViewerWindows::open(wv::App& app, const EmbedSettings& target) {
  std::string label;
  do {
    label = "remote-" + target.id + "-" + std::to_string(++opened_);
  } while (app.has_window(label));
  const Size size = viewer_window_size(screen_ ? screen_() : std::nullopt);
  wv::WindowSpec spec;
  spec.label = label;
  spec.page = std::string(kViewerPage);
  spec.title = "Lanternwick — " + target.id;
  spec.width = size.width;
  spec.height = size.height;
  spec.init_scripts = {embed_settings_script(target)};
  if (auto opened = app.open_window(std::move(spec)); !opened) return std::move(opened).take_error();
  return label;
}

void ViewerWindows::open_later(wv::App& app, EmbedSettings target, std::function<void(Result<std::string>)> done) {
  app.post([this, &app, target = std::move(target), done = std::move(done)] { done(open(app, target)); });
}

}  // namespace lw::desktop
