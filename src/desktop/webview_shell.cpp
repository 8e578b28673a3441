#ifdef LW_HAVE_WEBVIEW
#include "desktop/webview_shell.h"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app_context.h"
#include "app/identity.h"
#include "app/installer_kind.h"
#include "app/window_definition.h"
#include "core/log.h"
#include "desktop/command_pool.h"
#include "desktop/commands.h"
#include "desktop/instance.h"
#include "desktop/tray_actions.h"
#include "platform/error_dialog.h"
#include "platform/stop_signals.h"
#include "platform/thread_stack.h"
#include "platform/webview.h"

namespace lw::desktop {

namespace {

namespace wv = platform::webview;

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Window requests from any thread; those with an answer wait for the UI thread.
// Once the UI loop has ended (close()), they fail at once and the work posted
// before does nothing, so no caller waits for a loop that no longer runs.
class WebviewWindows final : public WindowHost {
 public:
  explicit WebviewWindows(wv::App& app) : app_(app), ui_thread_(std::this_thread::get_id()) {}
  ~WebviewWindows() override { close(); }

  // On the UI thread, after its loop has ended.
  void close() {
    {
      std::lock_guard lock(shared_->mu);
      shared_->closed = true;
    }
    shared_->cv.notify_all();
  }

  std::optional<std::pair<int, int>> work_area() override {
    auto area = on_ui<std::optional<std::pair<int, int>>>([this]() -> std::optional<std::pair<int, int>> {
      auto area = app_.work_area();
      if (!area) return std::nullopt;
      return std::pair{area->width, area->height};
    });
    return area ? *area : std::nullopt;
  }
  Result<void> open_viewer(ViewerWindow w) override {
    auto opened = on_ui<Result<void>>([this, &w] {
      wv::WindowSpec spec;
      spec.label = w.label;
      spec.page = "viewer.html";
      spec.title = w.title;
      spec.width = w.width;
      spec.height = w.height;
      spec.init_scripts = {w.init_script};
      return app_.open_window(std::move(spec));
    });
    if (!opened) return fail(std::string(kProgramClosing));
    return std::move(*opened);
  }
  void show_main() override {
    app_.post([this, shared = shared_] {
      if (shared->is_closed()) return;
      if (app_.has_window("main")) app_.show("main");
    });
  }
  void bring_main_forward() override {
    app_.post([this, shared = shared_] {
      if (shared->is_closed() || !app_.has_window("main")) return;
      app_.show("main");
      app_.request_attention("main");
    });
  }
  void emit(const std::string& event, const std::string& payload_json) override {
    if (!shared_->is_closed()) app_.emit(event, payload_json);
  }
  void emit_to(const std::string& label, const std::string& event, const std::string& payload_json) override {
    if (!shared_->is_closed()) app_.emit(event, payload_json, label);
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    bool is_closed() {
      std::lock_guard lock(mu);
      return closed;
    }
  };

  // The work's value, or none when the UI loop ended before it ran.
  template <class T, class F>
  std::optional<T> on_ui(F work) {
    if (std::this_thread::get_id() == ui_thread_) {
      if (shared_->is_closed()) return std::nullopt;
      return work();
    }
    auto done = std::make_shared<std::optional<T>>();
    // Runs on the UI thread, which alone closes: while it runs, the caller waits.
    app_.post([shared = shared_, done, &work] {
      if (shared->is_closed()) return;  // the caller has gone: `work` is no more
      T value = work();
      {
        std::lock_guard lock(shared->mu);
        done->emplace(std::move(value));
      }
      shared->cv.notify_all();
    });
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait(lock, [&] { return done->has_value() || shared_->closed; });
    return std::move(*done);
  }

  wv::App& app_;
  std::thread::id ui_thread_;
  // Shared with the work posted to the UI thread, which may run after this is gone.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace

void tell_start_failure(const std::string& prefix, const std::string& reason) {
  std::fprintf(stderr, "%s%s\n", prefix.c_str(), reason.c_str());
  platform::show_error_dialog(std::string(app::kProductName), reason);
}

int run_windowed(RuntimeOptions options, const std::filesystem::path& runtime_dir, bool background,
                 InstanceRequest on_request) {
  auto log = logger("ostrane_desktop");
  // Before anything of the host starts: a second host would fight the first.
  auto settings_lock = claim_host_settings();
  if (!settings_lock) {
    tell_start_failure("lanternwick: ", settings_lock.error());
    return 1;
  }
  // The stop signals wait until the UI loop takes them (below): threads
  // started meanwhile inherit the mask, so they go to this thread then.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int sig : platform::stop_signals()) sigaddset(&stop_signals, sig);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::optional<Result<app::AppContext>> built;
  if (auto ran = platform::run_on_thread_with_stack(kContextStack,
                                                    [&] { built = app::build_app_context(app::embedded_page_assets()); });
      !ran) {
    tell_start_failure("", "unable to create thread with 8MiB stack: " + ran.error());
    return 101;
  }
  if (!built || !*built) {
    tell_start_failure("", "the generated application context failed during creation: " +
                               (built ? (*built).error() : std::string("no context")));
    return 101;
  }
  app::AppContext context = std::move(**built);

  DesktopRuntime runtime(std::move(options), std::move(settings_lock).value());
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
  // Commands that wait run on the pool; it ends, below, before anything they use.
  CommandPool pool;
  wo.commands = [&desktop, &pool](wv::Call call, wv::Responder& respond) {
    const CommandRun run = command_run(call.command);
    if (run == CommandRun::unknown) return false;
    CommandCall c{call.caller.window_label, call.caller.page_url, call.caller.local, call.command, call.args_json};
    auto answer = [](wv::Responder& r, Result<std::string> result) {
      if (result) r.resolve(std::move(result).value());
      else r.reject(result.error());
    };
    if (run == CommandRun::inline_) {
      answer(respond, run_command(desktop, c));
      return true;
    }
    auto responder = std::make_shared<wv::Responder>(std::move(respond));
    const std::string window = c.window_label;
    CommandPool::Call work{[&desktop, c = std::move(c), responder, answer](std::stop_token) {
                             answer(*responder, run_command(desktop, c));
                           },
                           [responder](std::string_view why) { responder->reject(std::string(why)); }};
    if (auto taken = pool.submit(window, std::move(work)); !taken) responder->reject(taken.error());
    return true;
  };
  wo.on_close_requested = [&desktop, &pool](const std::string& label) {
    if (label == "main") return;  // only hidden: its page goes on
    pool.window_closed(label);
    p2p_window_closed(desktop, label);
  };
  wo.quit_on_stop_signals = true;
  wo.page_scripts = context.page_scripts;
  if (context.default_icon)
    wo.icon = wv::RgbaImage{context.default_icon->pixels, context.default_icon->width, context.default_icon->height};
  if (const char* a = std::getenv("LANTERNWICK_AUTOMATION")) wo.automation = std::string_view(a) == "1";

  auto created = wv::App::create(std::move(wo));
  if (!created) {
    tell_start_failure("", "error while starting Lanternwick: " + created.error());
    return 101;
  }
  wv::App& ui = **created;
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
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
  // The stop, in order: nothing waits for the UI any more; the page commands
  // are refused or told to stop, the direct channels close, and the commands
  // still running end; then the instance listener and the runtime.
  windows.close();
  pool.request_stop();
  end_p2p_channels(desktop);
  pool.stop();
  if (listener) listener->reset();
  runtime.stop();
  log->info("desktop stopped");
  return code;
}

}  // namespace lw::desktop
#endif
