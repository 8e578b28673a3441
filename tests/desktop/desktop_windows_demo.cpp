// The desktop's window side on the real webview layer, for the WebDriver test:
// the main window on the built-in main-window page, the tray, and viewer windows
// opened by open_viewer. The page's other commands get fixed answers.
//   desktop_windows_demo [--automation] [--data DIR]
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/page_assets.h"
#include "core/log.h"
#include "desktop/windows.h"
#include "platform/webview.h"
#include "support/webview/demo_options.h"

using nlohmann::json;
namespace wv = lw::platform::webview;

namespace {

// A fixed snapshot of the program for the page's refresh.
std::string info_json() {
  return json::parse(R"({"id":"123456789","password":"pw-one","server":"http://127.0.0.1:9","name":"Desk",
    "permanent":false,"ask_to_accept":true,"blank_screen_on_connect":false,"screen_blanking_supported":true,
    "auto_lock_supported":true,"lock_after_disconnect":false,"two_factor_enabled":false,
    "recovery_codes_remaining":0,"start_at_login":false,"start_at_login_supported":true,"run_server":false,
    "server_state":{"state":"off"},"status":"Ready","lan_ip":"127.0.0.1","internet":false,
    "internet_state":{"state":"off"},"team_code":null,"turn_credentials_url":null,"version":"0.5.6"})")
      .dump();
}

std::string digits_of(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  lw::init_logging();
  auto made = lw::test::demo_options(argc, argv, "app.lanternwick.desktop-windows-test", lw::app::embedded_page_assets());
  if (!made) {
    std::fprintf(stderr, "desktop_windows_demo: %s\n", made.error().c_str());
    return 1;
  }
  wv::Options options = std::move(*made);

  wv::App* app_ptr = nullptr;
  lw::desktop::ViewerWindows viewers;
  std::mutex answers_mutex;
  std::vector<json> answers;
  options.commands = [&](wv::Call call, wv::Responder& respond) {
    json args = json::parse(call.args_json, nullptr, false);
    if (!args.is_object()) args = json::object();
    if (call.command == "echo") {
      respond.resolve(json{{"args", args}, {"window", call.caller.window_label}}.dump());
    } else if (call.command == "get_info") {
      respond.resolve(info_json());
    } else if (call.command == "open_viewer") {
      // Answered from another thread, as the program's network commands are.
      auto r = std::make_shared<wv::Responder>(std::move(respond));
      std::thread([&viewers, app_ptr, r, id = digits_of(args.value("id", ""))] {
        viewers.open_later(*app_ptr, {id, true, "http://127.0.0.1:9"}, [r](lw::Result<std::string> opened) {
          if (opened) r->resolve("null");
          else r->reject(opened.error());
        });
      }).detach();
    } else if (call.command == "raise_approval") {
      lw::desktop::bring_main_forward(*app_ptr);
      app_ptr->emit("host-event", R"({"type":"approval_request","sid":5,"ip":"10.0.0.5"})");
      respond.resolve("null");
    } else if (call.command == "respond") {
      std::lock_guard lock(answers_mutex);
      answers.push_back(args);
      respond.resolve("null");
    } else if (call.command == "answers") {
      std::lock_guard lock(answers_mutex);
      respond.resolve(json(answers).dump());
    } else {
      respond.resolve("null");
    }
    return true;
  };

  auto app = wv::App::create(std::move(options));
  if (!app) {
    std::fprintf(stderr, "desktop_windows_demo: %s\n", app.error().c_str());
    return 1;
  }
  app_ptr = app->get();
  wv::App& ui = **app;

  wv::WindowSpec main_window{"main", "index.html", "Lanternwick", 880, 600, 420, 560, true, true, true, {}};
  if (auto opened = ui.open_window(main_window); !opened) {
    std::fprintf(stderr, "desktop_windows_demo: %s\n", opened.error().c_str());
    return 1;
  }
  ui.set_tray(lw::desktop::tray_spec({}, [&](const std::string& id) { lw::desktop::on_tray_item(ui, id); }));
  lw::logger("lanternwick::desktop")->info("desktop windows demo ready");
  return ui.run();
}
