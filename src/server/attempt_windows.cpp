#include "server/attempt_windows.h"

#include <utility>

namespace lw::server {

void AttemptWindows::drop_oldest() {
  const std::string& address = order_.front();
  bytes_ -= cost(address);
  windows_.erase(address);
  order_.pop_front();
}

void AttemptWindows::drop_ended(Clock::Instant now) {
  while (!order_.empty() && now - windows_.at(order_.front()).start >= limits_.window) drop_oldest();
}

AttemptWindows::Window& AttemptWindows::window(const std::string& address, Clock::Instant now) {
  drop_ended(now);
  auto it = windows_.find(address);
  if (it == windows_.end()) {
    while (!limits_.keep_live && !order_.empty() && !has_room(address)) drop_oldest();
    it = windows_.emplace(address, Window{now, 0}).first;
    order_.push_back(address);
    bytes_ += cost(address);
  }
  return it->second;
}

bool AttemptWindows::note(const std::string& address, Clock::Instant now) {
  add(address, now);
  return windows_.at(address).count <= limits_.per_window;
}

bool AttemptWindows::allows(const std::string& address, Clock::Instant now) {
  return count(address, now) < limits_.per_window;
}

Clock::Instant::duration AttemptWindows::wait(const std::string& address, Clock::Instant now) {
  if (allows(address, now)) {
    // Full, a table that keeps its windows opens one when its oldest ends.
    if (!limits_.keep_live || windows_.count(address) || has_room(address)) return Clock::Instant::duration::zero();
    if (order_.empty()) return Clock::Instant::duration(limits_.window);
    return windows_.at(order_.front()).start + limits_.window - now;
  }
  auto it = windows_.find(address);
  // No window and no room (a limit of none): a whole window.
  return it == windows_.end() ? Clock::Instant::duration(limits_.window) : it->second.start + limits_.window - now;
}

void AttemptWindows::add(const std::string& address, Clock::Instant now) {
  Window& w = window(address, now);
  if (w.count < UINT32_MAX) ++w.count;
}

bool AttemptWindows::first_refusal(const std::string& address, Clock::Instant now) {
  Window& w = window(address, now);
  return !std::exchange(w.refusal_said, true);
}

std::uint32_t AttemptWindows::count(const std::string& address, Clock::Instant now) {
  drop_ended(now);
  auto it = windows_.find(address);
  return it == windows_.end() ? 0 : it->second.count;
}

}  // namespace lw::server
