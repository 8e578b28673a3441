#include "screen/video_thread.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/thread_name.h"
#include "screen/video_streamer.h"

namespace lw::screen {

namespace {

using namespace std::chrono_literals;

constexpr auto kCaptureRetryPause = 200ms;
// Without a word from a source that watches changes, a capture all the same
// this often: it makes up for a change the source missed.
constexpr auto kQuietCaptureInterval = 2s;

// The passes of the thread. A source that watches changes is captured as soon
// as something was drawn, but no sooner than a frame interval after its last
// capture; what is drawn meanwhile goes into that next capture. Between
// captures the thread sleeps until a command, a change or the next moment a
// viewer has something due (serve_again). Other sources are captured once per
// frame interval.
class Passes {
 public:
  Passes(VideoStreamer& streamer, VideoCommandReceiver& commands, const lw::Clock& clock, const Sleeper& sleep)
      : streamer_(streamer),
        source_(streamer.source()),
        commands_(commands),
        clock_(clock),
        sleep_(sleep),
        wake_(source_.waker()) {}

  void run() {
    std::vector<VideoCommand> pending;
    for (;;) {
      pending.clear();
      if (!streamer_.has_viewers()) {
        // Nothing to stream: keep nothing and wait without using the processor.
        streamer_.drop_previous_capture();
        changed_ = true;
        auto first = commands_.recv();
        if (!first) return;  // every sender is gone
        pending.push_back(std::move(*first));
      }
      while (auto more = commands_.try_recv()) pending.push_back(std::move(*more));
      for (const auto& command : pending) streamer_.apply(command);
      if (!streamer_.has_viewers()) continue;
      // No command can come any more and nothing can be delivered: streaming on
      // would only burn the processor.
      if (commands_.closed() && !streamer_.outgoing_open()) return;
      if (source_.watches_changes()) {
        watched_pass();
      } else {
        paced_pass();
      }
    }
  }

 private:
  // Captures now, then sleeps out the rest of the frame interval.
  void paced_pass() {
    const auto start = clock_.now();
    if (!capture(start)) return;
    const auto spent = clock_.now() - start;
    if (spent < kFrameInterval) sleep_(kFrameInterval - spent);
  }

  // Captures or serves again when due, else waits for what comes first.
  void watched_pass() {
    auto now = clock_.now();
    if (!streamer_.has_picture()) changed_ = true;
    bool acted = false;
    if (!last_capture_ || now >= next_capture()) {
      if (!capture(now)) return;
      acted = true;
    } else if (auto due = streamer_.next_service(now); due && now >= *due) {
      streamer_.serve_again();
      acted = true;
    }
    now = clock_.now();
    auto wake_at = last_capture_ ? next_capture() : now;
    if (auto due = streamer_.next_service(now)) {
      // Something still due right after a pass could not go (a queue that
      // refuses frames): it is tried again a frame interval later.
      if (acted && *due <= now) due = now + kFrameInterval;
      wake_at = std::min(wake_at, *due);
    }
    if (wake_at <= now) return;
    commands_.set_waker(wake_);
    const ScreenWait woke = source_.wait(wake_at - now, !changed_);
    commands_.clear_waker();
    if (woke == ScreenWait::Changed) {
      changed_ = true;
      change_seen_ = clock_.now();
    }
  }

  lw::Clock::Instant next_capture() const {
    return *last_capture_ + (changed_ ? std::chrono::nanoseconds(kFrameInterval) : kQuietCaptureInterval);
  }

  bool capture(lw::Clock::Instant start) {
    const auto seen = std::exchange(change_seen_, std::nullopt);
    last_capture_ = start;
    changed_ = false;  // the source tells of what is drawn from here on
    if (!streamer_.capture_and_serve(seen)) {
      changed_ = true;
      sleep_(kCaptureRetryPause);
      return false;
    }
    return true;
  }

  VideoStreamer& streamer_;
  ScreenSource& source_;
  VideoCommandReceiver& commands_;
  const lw::Clock& clock_;
  const Sleeper& sleep_;
  const std::function<void()> wake_;
  std::optional<lw::Clock::Instant> last_capture_;
  // Something may have been drawn since the last capture.
  bool changed_ = true;
  std::optional<lw::Clock::Instant> change_seen_;
};

}  // namespace

void video_thread(const ScreenSourceMaker& maker, VideoCommandReceiver commands, OutgoingSender outgoing,
                  SharedMonitorGeometry geometry, const lw::Clock& clock, Sleeper sleep) {
  if (!sleep) sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  auto log = lw::logger("ostrane_host::video");
  try {
    auto source = maker ? maker() : nullptr;
    if (!source) {
      log->error("video thread ended: no screen source");
      return;
    }
    VideoStreamer streamer(std::move(source), std::move(outgoing), std::move(geometry), clock);
    streamer.publish_initial_size();
    Passes(streamer, commands, clock, sleep).run();
  } catch (const std::exception& e) {
    // The worker pool reports failures (allocation) as exceptions.
    log->error("video thread ended: {}", e.what());
  }
}

Result<VideoThread> spawn_video_thread(ScreenSourceMaker maker, OutgoingSender outgoing,
                                       SharedMonitorGeometry geometry, const lw::Clock& clock) {
  auto [sender, receiver] = lw::channel<VideoCommand>();
  std::thread thread;
  try {
    thread = std::thread([maker = std::move(maker), receiver = std::move(receiver),
                        outgoing = std::move(outgoing), geometry = std::move(geometry), &clock]() mutable {
      lw::platform::set_current_thread_name("ostrane-video");
      video_thread(maker, std::move(receiver), std::move(outgoing), std::move(geometry), clock);
    });
  } catch (const std::system_error&) {
    return fail("spawn video thread");
  }
  return VideoThread{std::move(sender), std::move(thread)};
}

}  // namespace lw::screen
