#include "host/host_workers.h"

#include <atomic>
#include <chrono>
#include <vector>
#include <mutex>
#include <thread>

#include "core/channel.h"
#include "core/log.h"
#include "platform/clipboard.h"
#include "platform/input_injector.h"
#include "screen/input_backends.h"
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

// The lock-after-disconnect runs, each on a short-lived thread of its own so
// the session never waits for the desktop's locker; joined, never detached, so
// none can log through a logger the process's exit is destroying.
class LockRuns {
 public:
  void start(const std::shared_ptr<platform::SessionLocker>& locker,
             const std::shared_ptr<screen::StatusReporter>& reporter) {
    std::lock_guard lock(mu_);
    // Finished runs are joined here, so they never pile up.
    std::erase_if(runs_, [](Run& r) {
      if (!r.done->load()) return false;
      r.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = screen::spawn_lock_after_disconnect(locker, reporter, [done] { *done = true; });
    if (thread.joinable()) runs_.push_back(Run{std::move(thread), std::move(done)});
  }
  ~LockRuns() {
    for (auto& r : runs_) r.thread.join();
  }

 private:
  struct Run {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Run> runs_;
};

// Owns what must stop when the run task ends: the input thread, the privacy
// watchdog (which powers the display back up), the lock runs and the wait for
// the video thread.
struct WorkerThreads {
  LockRuns locks;
  screen::InputThread input;
  std::unique_ptr<screen::PrivacyWatchdogThread> privacy;
  // The session's video sender is gone by the time this record is, so the
  // thread is at most one pass from its end; joining it keeps it from running
  // into the process's exit.
  std::thread video;
  ~WorkerThreads() {
    if (privacy) privacy->stop();
    if (video.joinable()) video.join();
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
    threads->video = std::move(video->thread);
    // Declared after `threads`, so an early return drops it first and the
    // video thread's end is near when it is joined.
    screen::VideoCommandSender video_sender = std::move(video->sender);
    threads->input = screen::spawn_input_thread(backends.input ? backends.input() : screen::open_input_backends(),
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
    workers.video = std::move(video_sender);
    workers.input = threads->input.sender;
    threads->input.sender = {};  // the session holds the only one
    workers.lock_workstation = [locker, reporter, weak = std::weak_ptr<WorkerThreads>(threads)] {
      if (auto alive = weak.lock()) alive->locks.start(locker, reporter);
    };
    workers.threads = std::move(threads);
    return workers;
  };
}

}  // namespace lw::host
