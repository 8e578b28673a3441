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
  if (nonce.empty()) return false;
  if (standing(now) >= kFailureLimit) {
    if (refused_.size() >= kRefusalsKept) refused_.pop_front();
    refused_.emplace_back(nonce);
    return false;
  }
  entries_.push_back({now, std::string(nonce), true});
  return true;
}

bool FailureCount::count_to_judge(std::string_view nonce, Instant now) {
  std::lock_guard lock(mu_);
  if (nonce.empty() || standing(now) >= kFailureLimit) return false;
  entries_.push_back({now, std::string(nonce), true, /*awaiting_code=*/true});
  return true;
}

void FailureCount::take_back(std::string_view nonce) {
  std::lock_guard lock(mu_);
  for (Entry& e : entries_) {
    if (e.nonce == nonce && e.counted && !e.awaiting_code) {
      e.counted = false;
      return;
    }
  }
}

void FailureCount::await_code(std::string_view nonce) {
  std::lock_guard lock(mu_);
  for (Entry& e : entries_) {
    if (e.nonce == nonce && e.counted) {
      e.awaiting_code = true;
      return;
    }
  }
}

FailureCount::Ahead FailureCount::ahead_of(std::string_view nonce) {
  std::lock_guard lock(mu_);
  if (nonce.empty()) return Ahead::None;
  for (const Entry& e : entries_) {
    if (e.nonce != nonce) continue;
    if (!e.counted) return Ahead::TakenBack;
    return e.awaiting_code ? Ahead::AwaitingCode : Ahead::Standing;
  }
  return std::find(refused_.begin(), refused_.end(), nonce) != refused_.end() ? Ahead::Refused : Ahead::None;
}

FailureCount::Ahead FailureCount::settle(std::string_view nonce, bool passed) {
  std::lock_guard lock(mu_);
  if (nonce.empty()) return Ahead::None;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->nonce != nonce) continue;
    if (!it->counted) {
      entries_.erase(it);
      return Ahead::TakenBack;
    }
    const Ahead was = it->awaiting_code ? Ahead::AwaitingCode : Ahead::Standing;
    if (was == Ahead::AwaitingCode && passed) {
      entries_.erase(it);
    } else {
      it->nonce.clear();
      it->awaiting_code = false;
    }
    return was;
  }
  if (auto it = std::find(refused_.begin(), refused_.end(), nonce); it != refused_.end()) {
    refused_.erase(it);
    return Ahead::Refused;
  }
  return Ahead::None;
}

}  // namespace lw::host
