// The tray icon and its menu through ayatana-appindicator (internal).
#pragma once

#include <string>

#include "platform/webview.h"

namespace lw::platform::webview {

class GtkTray {
 public:
  // `icon_dir` receives the icon as a PNG file, which the indicator shows.
  GtkTray(TraySpec spec, const std::string& identifier, const std::string& icon_dir);
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  const TraySpec& spec() const { return spec_; }
  bool shown() const { return indicator_ != nullptr; }
  // Runs the item's action as a click in the menu would; false for an unknown id.
  bool activate(const std::string& id);

 private:
  TraySpec spec_;
  void* indicator_ = nullptr;  // AppIndicator*
  void* menu_ = nullptr;       // GtkWidget* (GtkMenu)
};

}  // namespace lw::platform::webview
