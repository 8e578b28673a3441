#ifdef LW_HAVE_WEBVIEW
#include "desktop/webview_shell.h"

#include <cstdio>
#include <future>
#include <thread>

#include "app/app_context.h"
#include "app/installer_kind.h"
#include "app/window_definition.h"
#include "core/log.h"
#include "desktop/commands.h"
#include "desktop/instance.h"
#include "desktop/tray_actions.h"
#include "platform/thread_stack.h"
#include "platform/webview.h"

namespace lw::desktop {

namespace {

namespace wv = platform::webview;

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Window requests from any thread; those with an answer wait for the UI thread.
class WebviewWindows final : public WindowHost {
 public:
  explicit WebviewWindows(wv::App& app) : app_(app), ui_thread_(std::this_thread::get_id()) {}

  std::optional<std::pair<int, int>> work_area() override {
    return on_ui<std::optional<std::pair<int, int>>>([this]() -> std::optional<std::pair<int, int>> {
      auto area = app_.work_area();
      if (!area) return std::nullopt;
      return std::pair{area->width, area->height};
    });
  }
  Result<void> open_viewer(ViewerWindow w) override {
    return on_ui<Result<void>>([this, &w] {
      wv::WindowSpec spec;
      spec.label = w.label;
      spec.page = "viewer.html";
      spec.title = w.title;
      spec.width = w.width;
      spec.height = w.height;
      spec.init_scripts = {w.init_script};
      return app_.open_window(std::move(spec));
    });
  }
  void show_main() override {
    app_.post([this] {
      if (app_.has_window("main")) app_.show("main");
    });
  }
  void bring_main_forward() override {
    app_.post([this] {
      if (!app_.has_window("main")) return;
      app_.show("main");
      app_.request_attention("main");
    });
  }
  void emit(const std::string& event, const std::string& payload_json) override { app_.emit(event, payload_json); }
  void emit_to(const std::string& label, const std::string& event, const std::string& payload_json) override {
    app_.emit(event, payload_json, label);
  }

 private:
  template <class T, class F>
  T on_ui(F work) {
    if (std::this_thread::get_id() == ui_thread_) return work();
    std::promise<T> done;
    auto result = done.get_future();
    app_.post([&] { done.set_value(work()); });
    return result.get();
  }

  wv::App& app_;
  std::thread::id ui_thread_;
};

}  // namespace

int run_windowed(RuntimeOptions options, const std::filesystem::path& runtime_dir, bool background,
                 InstanceRequest on_request) {
  auto log = logger("ostrane_desktop");
  std::optional<Result<app::AppContext>> built;
  if (auto ran = platform::run_on_thread_with_stack(kContextStack,
                                                    [&] { built = app::build_app_context(app::embedded_page_assets()); });
      !ran) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", ran.error().c_str());
    return 101;
  }
  if (!built || !*built) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 built ? (*built).error().c_str() : "no context");
    return 101;
  }
  app::AppContext context = std::move(**built);

  DesktopRuntime runtime(std::move(options));
  Desktop& desktop = runtime.desktop();

  wv::Options wo;
  const auto kind = app::read_installer_kind();
  wo.info = {context.settings.product_name, context.settings.version_text, context.settings.identifier,
             kind ? std::string(app::installer_kind_name(*kind)) : std::string()};
  wo.pages = [&context](std::string_view path) -> Result<wv::Page> {
    auto page = app::serve_page(context.page_assets, path);
    if (!page) return std::move(page).take_error();
    return wv::Page{std::move(page->body), std::string(page->mime_type)};
  };
  wo.gate = [&context](std::string_view command, bool builtin, const wv::Caller& caller,
                       std::optional<std::string_view> event_target) {
    return context.authority.check(command, builtin ? app::CommandKind::builtin : app::CommandKind::own,
                                   caller.window_label, {caller.local, caller.page_url}, event_target);
  };
  wo.commands = [&desktop](wv::Call call, wv::Responder& respond) {
    const CommandRun run = command_run(call.command);
    if (run == CommandRun::unknown) return false;
    CommandCall c{call.caller.window_label, call.caller.page_url, call.caller.local, call.command, call.args_json};
    auto answer = [](wv::Responder& r, Result<std::string> result) {
      if (result) r.resolve(std::move(result).value());
      else r.reject(result.error());
    };
    if (run == CommandRun::inline_) {
      answer(respond, run_command(desktop, c));
    } else {
      std::thread([&desktop, c = std::move(c), r = std::move(respond), answer]() mutable {
        answer(r, run_command(desktop, c));
      }).detach();
    }
    return true;
  };
  wo.on_close_requested = [&desktop](const std::string& label) { p2p_window_closed(desktop, label); };
  wo.page_scripts = context.page_scripts;
  if (context.default_icon)
    wo.icon = wv::RgbaImage{context.default_icon->pixels, context.default_icon->width, context.default_icon->height};
  if (const char* a = std::getenv("LANTERNWICK_AUTOMATION")) wo.automation = std::string_view(a) == "1";

  auto created = wv::App::create(std::move(wo));
  if (!created) {
    std::fprintf(stderr, "error while starting Lanternwick: %s\n", created.error().c_str());
    return 101;
  }
  wv::App& ui = **created;
  WebviewWindows windows(ui);

  const app::WindowDefinition main = app::main_window_definition();
  wv::WindowSpec spec;
  spec.label = main.label;
  spec.page = main.page;
  spec.title = main.title;
  spec.width = static_cast<int>(main.width);
  spec.height = static_cast<int>(main.height);
  if (main.min_width) spec.min_width = static_cast<int>(*main.min_width);
  if (main.min_height) spec.min_height = static_cast<int>(*main.min_height);
  spec.visible = false;
  spec.hide_on_close = true;
  if (auto opened = ui.open_window(std::move(spec)); !opened) log->warn("main window: {}", opened.error());

  wv::TraySpec tray;
  if (context.default_icon)
    tray.icon = wv::RgbaImage{context.default_icon->pixels, context.default_icon->width, context.default_icon->height};
  tray.tooltip = std::string(kTrayTooltip);
  tray.items = {{std::string(kTrayShowId), std::string(kTrayShowText)},
                {std::string(kTrayQuitId), std::string(kTrayQuitText)}};
  tray.on_item = [&windows](const std::string& id) { on_tray_item(windows, id); };
  ui.set_tray(std::move(tray));

  runtime.setup(&windows, [&ui](int code) { ui.quit(code); });
  if (ui.has_window("main")) {
    ui.set_title("main", app::main_window_title(context.identity));
    if (!background) ui.show("main");
  }
  auto listener = listen_for_instances(runtime_dir, [&](const std::string& line) { return on_request(desktop, line); });
  if (!listener) log->warn("{}", listener.error());
  log->info("desktop running, main window {}", background ? "hidden (--background)" : "shown");

  const int code = ui.run();
  end_p2p_channels(desktop);
  if (listener) listener->reset();
  runtime.stop();
  return code;
}

}  // namespace lw::desktop
#endif
