// The built-in main-window page on the real webview layer, for the WebDriver
// test: "main" (hidden on close) with a tray like the desktop's, and fixed
// answers to the page's commands.
//   main_page_demo [--automation] [--data DIR]
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/page_assets.h"
#include "core/log.h"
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
  auto made = lw::test::demo_options(argc, argv, "app.lanternwick.main-page-test", lw::app::embedded_page_assets());
  if (!made) {
    std::fprintf(stderr, "main_page_demo: %s\n", made.error().c_str());
    return 1;
  }
  wv::Options options = std::move(*made);

  wv::App* app_ptr = nullptr;
  std::mutex calls_mutex;
  std::vector<json> calls;  // the calls of the page's commands, in order
  options.commands = [&](wv::Call call, wv::Responder& respond) {
    json args = json::parse(call.args_json, nullptr, false);
    if (!args.is_object()) args = json::object();
    if (call.command == "echo") {
      respond.resolve(json{{"args", args}, {"window", call.caller.window_label}}.dump());
      return true;
    }
    if (call.command == "calls") {
      std::lock_guard lock(calls_mutex);
      respond.resolve(json(calls).dump());
      return true;
    }
    if (call.command == "raise_approval") {
      app_ptr->show("main");
      app_ptr->request_attention("main");
      app_ptr->emit("host-event", R"({"type":"approval_request","sid":4294967295,"ip":"10.0.0.5"})");
      respond.resolve("null");
      return true;
    }
    {
      std::lock_guard lock(calls_mutex);
      calls.push_back({{"command", call.command}, {"args", args}});
    }
    if (call.command == "get_info") {
      respond.resolve(info_json());
    } else if (call.command == "open_viewer") {
      // Answered later from another thread, as the program's network commands are.
      std::thread([r = std::move(respond), id = args.value("id", "")]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (digits_of(id).size() >= 6) r.resolve("null");
        else r.reject("'" + id + "' is not a valid IP address or ID");
      }).detach();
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
    std::fprintf(stderr, "main_page_demo: %s\n", opened.error().c_str());
    return 1;
  }
  ui.set_tray({wv::RgbaImage{}, "Lanternwick — available for connections",
               {{"show", "Open Lanternwick"}, {"quit", "Quit Lanternwick…"}},
               [&](const std::string& id) {
                 ui.show("main");
                 if (id == "quit") ui.emit("request-quit", "null");
               }});
  lw::logger("lanternwick::webview")->info("main page demo ready");
  return ui.run();
}
