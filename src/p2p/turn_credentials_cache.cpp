#include "p2p/turn_credentials_cache.h"

#include <algorithm>
#include <charconv>

namespace lw::p2p {

namespace {

bool names_turn(const IceServerEntry& e) {
  return std::any_of(e.urls.begin(), e.urls.end(),
                     [](const std::string& u) { return u.starts_with("turn:") || u.starts_with("turns:"); });
}

// The Unix time at the head of a TURN REST username ("1700003600:name").
std::optional<std::int64_t> username_expiry(std::string_view username) {
  const auto colon = username.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 12) return std::nullopt;
  std::int64_t secs = 0;
  const char* end = username.data() + colon;
  auto [at, ec] = std::from_chars(username.data(), end, secs);
  if (ec != std::errc() || at != end) return std::nullopt;
  return secs;
}

}  // namespace

TurnCredentialsCache::TurnCredentialsCache(Fetch fetch, const Clock& clock) : fetch_(std::move(fetch)), clock_(clock) {}

std::optional<Result<std::vector<IceServerEntry>>> TurnCredentialsCache::still_held(const std::string& url) {
  std::lock_guard lock(mu_);
  if (held_ && held_->url == url && clock_.now() < held_->until) return held_->entries;
  return std::nullopt;
}

Clock::Instant TurnCredentialsCache::reuse_until(const Result<std::vector<IceServerEntry>>& entries) const {
  const Clock::Instant now = clock_.now();
  if (!entries) return now + kRetryAfterFailure;
  std::optional<std::int64_t> expiry;
  for (const auto& e : *entries) {
    if (!names_turn(e)) continue;
    if (auto at = username_expiry(e.username)) expiry = std::min(expiry.value_or(*at), *at);
  }
  std::chrono::seconds reuse = kLifetimeUnnamed;
  if (expiry) {
    const std::int64_t secs = std::clamp<std::int64_t>(*expiry - clock_.unix_secs(), -1, 2 * kLongestReuse.count());
    const std::chrono::seconds left{secs};
    reuse = left - std::min(kRenewBeforeExpiry, left / 2);
  }
  return now + std::clamp(reuse, kShortestReuse, kLongestReuse);
}

TurnCredentialsCache::Lookup TurnCredentialsCache::get(const std::string& url) {
  if (auto held = still_held(url)) return {std::move(*held), false};
  std::lock_guard one_at_a_time(requesting_);
  // Another caller may have asked while this one waited.
  if (auto held = still_held(url)) return {std::move(*held), false};
  Result<std::vector<IceServerEntry>> entries = fetch_(url);
  const Clock::Instant until = reuse_until(entries);
  std::lock_guard lock(mu_);
  held_ = Held{url, entries, until};
  return {std::move(entries), true};
}

}  // namespace lw::p2p
