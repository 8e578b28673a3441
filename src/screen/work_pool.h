// The threads that compare tiles and encode JPEG pieces alongside the video
// thread. Between jobs they sleep: a frame's job is over in a few milliseconds
// and the next comes tens of milliseconds later, so workers that spin and yield
// while looking for more work (as a work-stealing scheduler's do) would spend
// more of the host's processor than the encoding itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lw::screen {

class WorkPool {
 public:
  // The parts of one job: item `item` run by worker `worker` (0 is the caller,
  // 1 to threads() the pool's own), so each worker may keep state of its own.
  using Body = std::function<void(std::size_t item, std::size_t worker)>;

  // `threads` workers besides the caller; 0 runs every job on the caller alone.
  explicit WorkPool(std::size_t threads);
  // Stops and joins the workers.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // One worker per logical processor besides the caller.
  static std::size_t default_threads();

  std::size_t threads() const { return threads_.size(); }

  // Runs body(i, worker) for every i in [0, count) on the caller and as many
  // workers as there are items for, and returns once every item has run.
  // Items are handed out in index order. One job at a time: the pool has one
  // caller (the video thread), and `body` must not throw.
  void for_each(std::size_t count, const Body& body);

 private:
  void work(std::size_t worker, const std::stop_token& stop);

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable finished_;
  // The current job: its body, size and next unclaimed item.
  const Body* body_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  // Workers still wanted for the current job, and those inside it.
  std::size_t wanted_ = 0;
  std::size_t inside_ = 0;
  std::vector<std::jthread> threads_;
};

}  // namespace lw::screen
