#include "server/attempt_windows.h"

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

bool AttemptWindows::note(const std::string& address, Clock::Instant now) {
  drop_ended(now);
  auto it = windows_.find(address);
  if (it == windows_.end()) {
    while (!order_.empty() && bytes_ + cost(address) > limits_.max_bytes) drop_oldest();
    it = windows_.emplace(address, Window{now, 0}).first;
    order_.push_back(address);
    bytes_ += cost(address);
  }
  if (it->second.count < UINT32_MAX) ++it->second.count;
  return it->second.count <= limits_.per_window;
}

std::uint32_t AttemptWindows::count(const std::string& address, Clock::Instant now) {
  drop_ended(now);
  auto it = windows_.find(address);
  return it == windows_.end() ? 0 : it->second.count;
}

}  // namespace lw::server
