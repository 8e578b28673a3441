// A small program on the webview layer for the tests: windows "main",
// "remote-7-1" and "viewer" on the test pages, the real access authority, and a
// few commands. Automation: --automation or LANTERNWICK_AUTOMATION=1.
//   webview_demo [--automation] [--data DIR]
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/page_assets.h"
#include "core/log.h"
#include "platform/webview.h"
#include "support/webview/demo_options.h"

namespace lw::app {
PageAssetStore test_page_assets();  // generated from tests/platform/webview/pages
}

using json = nlohmann::ordered_json;
namespace wv = lw::platform::webview;

int main(int argc, char** argv) {
  lw::init_logging();
  auto made = lw::test::demo_options(argc, argv, "app.lanternwick.webview-test", lw::app::test_page_assets());
  if (!made) {
    std::fprintf(stderr, "webview_demo: %s\n", made.error().c_str());
    return 1;
  }
  wv::Options options = std::move(*made);
  options.page_scripts = {"window.__order = (window.__order || []).concat(["
                          "typeof window.__LANTERNWICK_IPC__ === 'object' ? 'bridge' : 'no-bridge', 'page-script']);"};

  std::mutex links_mutex;
  std::vector<std::string> external_links;
  options.open_external = [&](const std::string& url) {
    std::lock_guard lock(links_mutex);
    external_links.push_back(url);
  };

  wv::App* app_ptr = nullptr;
  options.commands = [&](wv::Call call, wv::Responder& respond) {
    json args = json::parse(call.args_json, nullptr, false);
    if (call.command == "echo") {
      respond.resolve(json{{"args", args}, {"window", call.caller.window_label}}.dump());
    } else if (call.command == "fail") {
      respond.reject("it failed");
    } else if (call.command == "later") {
      // Answered from another thread, as the program's network commands are.
      std::thread([r = std::move(respond)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        r.resolve("\"later\"");
      }).detach();
    } else if (call.command == "emit_soon") {
      std::string event = args.value("event", "test-event");
      std::string target = args.value("target", "");
      json payload = args.contains("payload") ? args["payload"] : json(nullptr);
      std::thread([app_ptr, event, target, payload] { app_ptr->emit(event, payload.dump(), target); }).detach();
      respond.resolve("null");
    } else if (call.command == "attention") {
      app_ptr->request_attention(args.value("label", "main"));
      respond.resolve("null");
    } else if (call.command == "external_links") {
      std::lock_guard lock(links_mutex);
      respond.resolve(json(external_links).dump());
    } else {
      return false;
    }
    return true;
  };

  auto app = wv::App::create(std::move(options));
  if (!app) {
    std::fprintf(stderr, "webview_demo: %s\n", app.error().c_str());
    return 1;
  }
  app_ptr = app->get();
  wv::App& ui = **app;

  wv::WindowSpec main_window{"main", "index.html", "Lanternwick", 880, 600, 420, 560, true, true, true, {}};
  wv::WindowSpec remote{"remote-7-1", "index.html", "Lanternwick — 7", 640, 480, {}, {}, true, true, false,
                        {"window.__OSTRANE__ = {\"embedded\":true,\"id\":\"7\"};"
                         "window.__order = (window.__order || []).concat(['init-script']);"}};
  wv::WindowSpec viewer{"viewer", "index.html", "Not granted", 400, 300, {}, {}, true, true, false, {}};
  for (auto* spec : {&main_window, &remote, &viewer}) {
    if (auto opened = ui.open_window(*spec); !opened) {
      std::fprintf(stderr, "webview_demo: %s\n", opened.error().c_str());
      return 1;
    }
  }
  ui.set_tray({wv::RgbaImage{}, "Lanternwick — available for connections",
               {{"show", "Open Lanternwick"}, {"quit", "Quit Lanternwick…"}},
               [&](const std::string& id) {
                 if (id == "show") ui.show("main");
                 if (id == "quit") ui.quit(0);
               }});
  lw::logger("lanternwick::webview")->info("webview demo ready");
  return ui.run();
}
