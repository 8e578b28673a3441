#include "server/attempt_windows.h"

#include <utility>

namespace lw::server {

bool AttemptWindows::can_drop() const {
  if (limits_.keep_live) return false;
  return limits_.keep_at_limit ? !open_.empty() : !order_.empty();
}

void AttemptWindows::drop(Map::iterator it) {
  bytes_ -= cost(it->first);
  order_.erase(it->second.in_order);
  if (it->second.open) open_.erase(it->second.in_open);
  windows_.erase(it);
}

void AttemptWindows::make_room(const std::string& address) {
  while (!has_room(address) && can_drop()) {
    const std::string* oldest = limits_.keep_at_limit ? open_.front() : order_.front();
    drop(windows_.find(*oldest));
  }
}

void AttemptWindows::drop_ended(Clock::Instant now) {
  while (!order_.empty()) {
    auto it = windows_.find(*order_.front());
    if (now - it->second.start < limits_.window) break;
    drop(it);
  }
}

void AttemptWindows::counted(Window& w) {
  if (w.count < UINT32_MAX) ++w.count;
  if (w.count >= limits_.per_window && w.open) {
    open_.erase(w.in_open);
    w.open = false;
  }
}

AttemptWindows::Window& AttemptWindows::window(const std::string& address, Clock::Instant now) {
  drop_ended(now);
  auto it = windows_.find(address);
  if (it == windows_.end()) {
    make_room(address);
    it = windows_.emplace(address, Window{now, 0, false, {}, false, {}}).first;
    it->second.in_order = order_.insert(order_.end(), &it->first);
    if (limits_.keep_at_limit && limits_.per_window > 0) {
      it->second.in_open = open_.insert(open_.end(), &it->first);
      it->second.open = true;
    }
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
    const bool keeps = limits_.keep_live || limits_.keep_at_limit;
    if (!keeps || windows_.count(address) || has_room(address) || can_drop()) {
      return Clock::Instant::duration::zero();
    }
    if (order_.empty()) return Clock::Instant::duration(limits_.window);
    return windows_.at(*order_.front()).start + limits_.window - now;
  }
  auto it = windows_.find(address);
  // No window and no room (a limit of none): a whole window.
  return it == windows_.end() ? Clock::Instant::duration(limits_.window) : it->second.start + limits_.window - now;
}

void AttemptWindows::add(const std::string& address, Clock::Instant now) { counted(window(address, now)); }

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
