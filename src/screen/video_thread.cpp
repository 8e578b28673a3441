#include "screen/video_thread.h"

#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "core/log.h"
#include "platform/thread_name.h"
#include "screen/video_streamer.h"

namespace lw::screen {

namespace {

using namespace std::chrono_literals;

constexpr auto kPassInterval = 33ms;
constexpr auto kCaptureRetryPause = 200ms;

void stream_screen(VideoStreamer& streamer, VideoCommandReceiver& commands, const lw::Clock& clock,
                   const Sleeper& sleep) {
  std::vector<VideoCommand> pending;
  for (;;) {
    pending.clear();
    if (!streamer.has_viewers()) {
      // Nothing to stream: keep nothing and wait without using the processor.
      streamer.drop_previous_capture();
      auto first = commands.recv();
      if (!first) return;  // every sender is gone
      pending.push_back(std::move(*first));
    }
    while (auto more = commands.try_recv()) pending.push_back(std::move(*more));
    for (const auto& command : pending) streamer.apply(command);
    if (!streamer.has_viewers()) continue;
    // No command can come any more and nothing can be delivered: streaming on
    // would only burn the processor.
    if (commands.closed() && !streamer.outgoing_open()) return;

    auto pass_start = clock.now();
    if (!streamer.capture_and_serve()) {
      sleep(kCaptureRetryPause);
      continue;
    }
    auto spent = clock.now() - pass_start;
    if (spent < kPassInterval) sleep(kPassInterval - spent);
  }
}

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
    stream_screen(streamer, commands, clock, sleep);
  } catch (const std::exception& e) {
    // The worker pool reports failures (allocation) as exceptions.
    log->error("video thread ended: {}", e.what());
  }
}

namespace {

// The encoder's pool threads would be started by the video thread's first
// frame and take its name; starting them from the spawning thread keeps that
// name for the video thread alone, and the observer names them after their job.
class PoolThreadNamer final : public tbb::task_scheduler_observer {
 public:
  PoolThreadNamer() { observe(true); }
  void on_scheduler_entry(bool is_worker) override {
    if (is_worker) lw::platform::set_current_thread_name("ostrane-pool");
  }
};

void start_pool_threads_once() {
  // For the whole process and never destroyed (the pool outlives every
  // static), in static storage rather than on the heap: the optimizer may drop
  // a pointer that is never read, and the object would then count as leaked.
  alignas(PoolThreadNamer) static unsigned char storage[sizeof(PoolThreadNamer)];
  static std::once_flag once;
  std::call_once(once, [] {
    new (storage) PoolThreadNamer();
    // Enough short tasks that every worker joins in.
    tbb::parallel_for(0, 256, [](int) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
  });
}

}  // namespace

Result<VideoThread> spawn_video_thread(ScreenSourceMaker maker, OutgoingSender outgoing,
                                       SharedMonitorGeometry geometry, const lw::Clock& clock) {
  start_pool_threads_once();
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
