#include "desktop/command_pool.h"

#include <system_error>

#include "core/log.h"
#include "core/stop_scope.h"
#include "platform/thread_name.h"

namespace lw::desktop {

CommandPool::CommandPool(CommandPoolLimits limits) : limits_(limits) {}

CommandPool::~CommandPool() { stop(); }

Result<void> CommandPool::submit(const std::string& window, Call call) {
  std::lock_guard lock(mu_);
  if (stopping_) return fail(std::string(kProgramClosing));
  Window& w = windows_[window];
  if (w.queued.size() + w.running >= limits_.waiting_per_window) {
    if (w.queued.empty() && w.running == 0) windows_.erase(window);
    return fail(std::string(kTooManyWaiting));
  }
  if (idle_ == 0 && workers_.size() < limits_.workers) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      // The workers there are will get to it; with none, nothing would.
      logger("ostrane_desktop")->warn("page commands: no new worker: {}", e.what());
      if (workers_.empty()) {
        if (w.queued.empty() && w.running == 0) windows_.erase(window);
        return fail("Lanternwick cannot run this command now: " + std::string(e.what()));
      }
    }
  }
  w.queued.push_back(std::move(call));
  cv_.notify_one();
  return {};
}

bool CommandPool::take_locked(std::string& window, Call& call) {
  if (windows_.empty()) return false;
  // The windows after the last one served, then from the start: each in turn.
  auto start = windows_.upper_bound(last_served_);
  for (std::size_t i = 0; i < windows_.size(); ++i, ++start) {
    if (start == windows_.end()) start = windows_.begin();
    Window& w = start->second;
    if (w.queued.empty() || w.running >= limits_.running_per_window) continue;
    window = start->first;
    call = std::move(w.queued.front());
    w.queued.pop_front();
    ++w.running;
    last_served_ = window;
    return true;
  }
  return false;
}

void CommandPool::work() {
  platform::set_current_thread_name("lw-commands");
  std::unique_lock lock(mu_);
  for (;;) {
    std::string window;
    Call call;
    if (!take_locked(window, call)) {
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock);
      --idle_;
      continue;
    }
    const std::uint64_t id = next_id_++;
    const std::stop_token stop = running_.emplace(id, Running{window, {}}).first->second.stop.get_token();
    lock.unlock();
    {
      StopScope scope(stop);
      call.run(stop);
    }
    call = {};  // what it holds goes before the lock is taken again
    lock.lock();
    running_.erase(id);
    auto it = windows_.find(window);
    if (it != windows_.end() && --it->second.running == 0 && it->second.queued.empty()) windows_.erase(it);
    // A call of this window that waited for a free place may go now.
    cv_.notify_all();
  }
}

void CommandPool::window_closed(const std::string& window) {
  std::deque<Call> refused;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return;
    refused.swap(it->second.queued);
    if (it->second.running == 0) windows_.erase(it);
    for (auto& [id, r] : running_)
      if (r.window == window) r.stop.request_stop();
  }
  for (auto& call : refused) call.refuse(kWindowGone);
}

void CommandPool::request_stop() {
  std::vector<Call> refused;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [label, w] : windows_)
      for (auto& call : w.queued) refused.push_back(std::move(call));
    for (auto& [label, w] : windows_) w.queued.clear();
    for (auto& [id, r] : running_) r.stop.request_stop();
  }
  cv_.notify_all();
  for (auto& call : refused) call.refuse(kProgramClosing);
}

void CommandPool::stop() {
  request_stop();
  // No worker is added once stopping: the list stays as it is.
  for (auto& w : workers_)
    if (w.joinable()) w.join();
}

std::size_t CommandPool::workers() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace lw::desktop
