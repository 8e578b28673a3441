// The GTK 3 + WebKitGTK implementation of webview::App (internal).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/webview.h"

namespace lw::platform::webview {

class GtkApp;

struct GtkWindowEntry {
  GtkApp* app = nullptr;
  WindowSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool urgent = false;
  // What the page listens for: (event, the window the events are addressed
  // to, none: all windows and this one) -> how many of its listeners. Emptied
  // when another page loads.
  std::map<std::pair<std::string, std::optional<std::string>>, unsigned> listening;
  unsigned listeners = 0;
  bool hears(const std::string& event, const std::string& addressee) const;
};

class GtkTray;

class GtkApp final : public App {
 public:
  explicit GtkApp(Options options);
  ~GtkApp() override;
  Result<void> init();

  int run() override;
  void quit(int code) override;
  void post(std::function<void()> work) override;
  void emit(std::string event, std::string payload_json, std::string target) override;

  Result<void> open_window(WindowSpec spec) override;
  bool has_window(std::string_view label) const override;
  std::vector<WindowState> windows() const override;
  void show(std::string_view label) override;
  void hide(std::string_view label) override;
  void close(std::string_view label) override;
  void set_title(std::string_view label, std::string_view title) override;
  void request_attention(std::string_view label) override;
  std::optional<WorkArea> work_area() const override;
  void set_tray(TraySpec spec) override;

  // Used by the signal handlers.
  const Options& options() const { return options_; }
  GtkWindowEntry* find(std::string_view label) const;
  void forget(GtkWindowEntry* entry);
  void handle_message(GtkWindowEntry* entry, JSCValue* value, WebKitScriptMessageReply* reply);
  WebKitWebView* view_for_automation();
  GtkTray* tray() const { return tray_.get(); }

 private:
  void run_builtin(const Call& call, Responder respond);
  void deliver(GtkWindowEntry* entry, const std::string& script);

  Options options_;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<GtkWindowEntry>> windows_;
  std::unique_ptr<GtkTray> tray_;
  // Work posted by quit() and emit() checks it, so an App gone first is not touched.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::atomic<int> exit_code_{0};
  std::atomic<bool> quit_requested_{false};
  bool running_ = false;
  std::vector<guint> stop_signal_sources_;
  bool main_handed_to_automation_ = false;
  int automation_windows_ = 0;
};

// The page's origin is ours.
bool is_app_uri(std::string_view uri);

}  // namespace lw::platform::webview
