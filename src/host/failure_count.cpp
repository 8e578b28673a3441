#include "host/failure_count.h"

#include <algorithm>

namespace lw::host {

std::size_t FailureCount::standing(Instant now) {
  while (!entries_.empty() && now - entries_.front().at >= kFailureWindow) entries_.pop_front();
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.counted; }));
}

std::size_t FailureCount::recent(Instant now) {
  std::lock_guard lock(mu_);
  return standing(now);
}

void FailureCount::count(Instant now) {
  std::lock_guard lock(mu_);
  entries_.push_back({now, {}, true});
}

bool FailureCount::count_ahead(std::string_view nonce, Instant now) {
  std::lock_guard lock(mu_);
  if (nonce.empty() || standing(now) >= kFailureLimit) return false;
  entries_.push_back({now, std::string(nonce), true});
  return true;
}

void FailureCount::take_back(std::string_view nonce) {
  std::lock_guard lock(mu_);
  for (Entry& e : entries_) {
    if (e.nonce == nonce && e.counted) {
      e.counted = false;
      return;
    }
  }
}

FailureCount::Ahead FailureCount::settle(std::string_view nonce) {
  std::lock_guard lock(mu_);
  if (nonce.empty()) return Ahead::None;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->nonce != nonce) continue;
    if (!it->counted) {
      entries_.erase(it);
      return Ahead::TakenBack;
    }
    it->nonce.clear();
    return Ahead::Standing;
  }
  return Ahead::None;
}

}  // namespace lw::host
