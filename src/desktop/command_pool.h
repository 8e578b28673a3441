// Page commands that wait (on the network, on timers, on a disk save) run on a
// few worker threads the windowed program owns, never on a thread per call.
//
// Each window may have `waiting_per_window` calls in the pool, queued or
// running; one more is refused at once with kTooManyWaiting, which the page
// receives. Workers serve the windows in turn and run at most
// `running_per_window` calls of one window at a time, so one window's slow
// calls (a save, a partner that does not answer) never hold every worker.
//
// A call's stop token is also its thread's (core/stop_scope.h): the blocking
// waits under it end early when the window closes or the program stops.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"

namespace lw::desktop {

inline constexpr std::string_view kTooManyWaiting =
    "Too many commands are waiting in this window; try again when some have finished.";
inline constexpr std::string_view kProgramClosing = "Lanternwick is closing.";
inline constexpr std::string_view kWindowGone = "This window is closed.";

struct CommandPoolLimits {
  std::size_t workers = 8;
  std::size_t waiting_per_window = 16;
  std::size_t running_per_window = 4;
};

class CommandPool {
 public:
  struct Call {
    std::function<void(std::stop_token)> run;
    // Answers a call that will not run (its window closed, the program stops).
    std::function<void(std::string_view why)> refuse;
  };

  explicit CommandPool(CommandPoolLimits limits = {});
  ~CommandPool();  // stop()
  CommandPool(const CommandPool&) = delete;
  CommandPool& operator=(const CommandPool&) = delete;

  // Takes the call, or refuses it at once: the error is the page's text.
  Result<void> submit(const std::string& window, Call call);
  // The window closed: its queued calls are refused, its running ones asked to stop.
  void window_closed(const std::string& window);
  // Takes no more calls, refuses the queued ones and asks the running ones to
  // stop (returns at once).
  void request_stop();
  // request_stop(), then waits for the running calls; the workers end.
  void stop();

  std::size_t workers() const;

 private:
  struct Running {
    std::string window;
    std::stop_source stop;
  };
  struct Window {
    std::deque<Call> queued;
    std::size_t running = 0;
  };

  void work();
  // The next call to run, the windows taken in turn; with mu_ held.
  bool take_locked(std::string& window, Call& call);

  const CommandPoolLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Window> windows_;
  std::map<std::uint64_t, Running> running_;
  std::uint64_t next_id_ = 1;
  std::string last_served_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace lw::desktop
