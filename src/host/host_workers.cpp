#include "host/host_workers.h"

#include <mutex>
#include <thread>

#include "core/log.h"
#include "platform/clipboard.h"
#include "platform/input_injector.h"
#include "screen/input_thread.h"
#include "screen/lock_after_disconnect.h"
#include "screen/privacy_watchdog.h"
#include "screen/status_reporter.h"
#include "screen/video_thread.h"

namespace lw::host {

namespace {

// The privacy measures report their failures as error events to the shell.
class StatusChannelReporter final : public screen::StatusReporter {
 public:
  explicit StatusChannelReporter(StatusSender status) : status_(std::move(status)) {}
  bool open() const override { return status_.receiver_alive(); }
  void error(std::string message) override { status_.send(status::Error{std::move(message)}); }

 private:
  StatusSender status_;
};

screen::InputBackends session_input_backends() {
  screen::InputBackends backends;
  if (auto injector = platform::open_input_injector({})) {
    backends.injector = std::move(injector).value();
  } else {
    lw::logger("ostrane_host::input")->warn("input injection unavailable: {}", injector.error());
  }
  if (auto clipboard = platform::open_clipboard({})) backends.clipboard = std::move(clipboard).value();
  return backends;
}

// Owns what must stop when the run task ends: the input thread and the
// privacy watchdog (which powers the display back up).
struct WorkerThreads {
  screen::InputThread input;
  std::unique_ptr<screen::PrivacyWatchdogThread> privacy;
  ~WorkerThreads() {
    if (privacy) privacy->stop();
  }
};

}  // namespace

StartWorkers screen_workers(WorkerBackends backends) {
  return [backends = std::move(backends)](WorkerInputs in) -> Result<HostWorkers> {
    // The threads outlive any test's clock, so they keep real time.
    const lw::Clock& clock = lw::system_clock();
    auto video = screen::spawn_video_thread(in.screen_source_maker, in.outgoing, in.geometry, clock);
    if (!video) return std::move(video).take_error();

    auto threads = std::make_shared<WorkerThreads>();
    threads->input = screen::spawn_input_thread(backends.input ? backends.input() : session_input_backends(),
                                                in.geometry, in.outgoing, in.active_sids, clock);
    auto reporter = std::make_shared<StatusChannelReporter>(in.status);
    auto power = backends.display_power ? backends.display_power() : platform::open_display_power({});
    auto privacy = screen::PrivacyWatchdogThread::spawn(
        std::move(power),
        [config = in.config] {
          std::lock_guard lock(config->mu);
          return config->value.blank_screen_on_connect;
        },
        in.active_sids, reporter);
    if (!privacy) return std::move(privacy).take_error();
    threads->privacy = std::move(privacy).value();

    std::shared_ptr<platform::SessionLocker> locker =
        backends.session_locker ? backends.session_locker() : platform::make_session_locker();
    HostWorkers workers;
    workers.video = std::move(video).value();
    workers.input = threads->input.sender;
    threads->input.sender = {};  // the session holds the only one
    workers.lock_workstation = [locker, reporter] {
      auto thread = screen::spawn_lock_after_disconnect(locker, reporter);
      if (thread.joinable()) thread.detach();
    };
    workers.threads = std::move(threads);
    return workers;
  };
}

}  // namespace lw::host
