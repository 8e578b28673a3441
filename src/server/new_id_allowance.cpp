/*
 * Counts each new id let in over the last minute and reports how long a client must wait under
 * each limit. Both ask() and take() start with expire(), which drops entries a minute old. Every
 * entry in entries_ pops its own time from each table it was added to, so all tables age together.
 * A source moves from askers_ to holders_ on take(), and back when its last id ages out while it
 * still asked within the minute.
 */
#include "server/new_id_allowance.h"

#include <algorithm>
#include <utility>

#include "server/address_key.h"

namespace lw::server {

namespace {

using Duration = Clock::Instant::duration;

// What one id let in costs at most: its four keys, each held twice (in its
// entry and in its key's table), with the tables' own overhead.
constexpr std::size_t kEntryCost = 384;
// What one source that asked costs: its key twice, with two tables' overhead.
constexpr std::size_t kAskerCost = 192;

}  // namespace

void NewIdAllowance::Times::pop() {
  ++first_;
  // Moved down once half is spent: each moment is moved at most once.
  if (first_ * 2 >= at_.size()) {
    // After the erase the live times start at index 0 again, so size() and operator[] keep their
    // meaning.
    at_.erase(at_.begin(), at_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
}

// Empty strings stand for absent wider keys, and every loop over networks skips them.
NewIdAllowance::Keys NewIdAllowance::keys_of(const std::string& ip) {
  Keys k;
  k.networks[0] = address_key(ip);
  auto wider = wider_keys(ip);
  for (std::size_t i = 0; i < wider.size() && i < 2; ++i) k.networks[i + 1] = std::move(wider[i]);
  k.source = id_source(ip);
  return k;
}

// Example with limit 3, times 0s, 10s, 20s and 30s, a 60s minute and now 35s: held[1] is 10s, so
// the wait is 10+60-35 = 35s, after which two remain.
Duration NewIdAllowance::wait(const Times& held, std::size_t limit, Clock::Instant now) const {
  if (held.size() < limit) return Duration::zero();
  // A zero limit never lets one in, so a whole minute is reported.
  if (limit == 0) return limits_.minute;
  // One more may come in once all but limit - 1 of them have aged out.
  return held[held.size() - limit] + limits_.minute - now;
}

void NewIdAllowance::expire(Clock::Instant now) {
  // entries_ is in push order, so the loop stops at the first entry that still counts.
  while (!entries_.empty() && now - entries_.front().at >= limits_.minute) {
    Keys keys = std::move(entries_.front().keys);
    entries_.pop_front();
    for (std::size_t i = 0; i < keys.networks.size(); ++i) {
      if (keys.networks[i].empty()) continue;
      auto it = networks_[i].find(keys.networks[i]);
      it->second.pop();
      if (it->second.size() == 0) networks_[i].erase(it);
    }
    auto holder = holders_.find(keys.source);
    holder->second.taken.pop();
    if (holder->second.taken.size() == 0) {
      // It holds none now; while it asked within the minute it still counts.
      const auto last_ask = holder->second.last_ask;
      holders_.erase(holder);
      // It goes back among the askers under its old ask time, so it leaves them a minute after
      // that ask.
      if (now - last_ask < limits_.minute) remember_asker(keys.source, last_ask);
    }
  }
  // Ordered by ask time, so only the front can have aged out.
  while (!askers_by_time_.empty() && now - askers_by_time_.begin()->first >= limits_.minute) {
    askers_.erase(askers_by_time_.begin()->second);
    askers_by_time_.erase(askers_by_time_.begin());
  }
}

void NewIdAllowance::remember_asker(const std::string& source, Clock::Instant at) {
  // Forgetting first keeps each source once in both maps, under its latest time.
  forget_asker(source);
  if (limits_.askers == 0) return;
  if (askers_.size() >= limits_.askers) {
    askers_.erase(askers_by_time_.begin()->second);
    askers_by_time_.erase(askers_by_time_.begin());
  }
  askers_.emplace(source, askers_by_time_.emplace(at, source));
}

void NewIdAllowance::forget_asker(const std::string& source) {
  auto it = askers_.find(source);
  if (it == askers_.end()) return;
  askers_by_time_.erase(it->second);
  askers_.erase(it);
}

NewIdWaits NewIdAllowance::ask(const std::string& ip, Clock::Instant now) {
  expire(now);
  const Keys keys = keys_of(ip);
  NewIdWaits w;
  const std::uint32_t per_network[3] = {limits_.per_address, limits_.per_56, limits_.per_48};
  for (std::size_t i = 0; i < keys.networks.size(); ++i) {
    if (keys.networks[i].empty()) continue;
    auto it = networks_[i].find(keys.networks[i]);
    if (it != networks_[i].end()) w.network = std::max(w.network, wait(it->second, per_network[i], now));
    else if (per_network[i] == 0) w.network = limits_.minute;
  }
  // Example with per_minute 100 and 120 entries: once entries_[20] ages out, 99 remain.
  if (entries_.size() >= limits_.per_minute) {
    w.server = limits_.per_minute == 0 ? Duration(limits_.minute)
                                       : entries_[entries_.size() - limits_.per_minute].at + limits_.minute - now;
  }
  auto holder = holders_.find(keys.source);
  const bool counted = holder != holders_.end() || askers_.count(keys.source);
  // Example: 3 holders, 1 asker and an uncounted newcomer give 5 sources and a share of 20. The
  // max keeps the share at 1 or more when sources outnumber the allowance.
  const std::size_t sources = holders_.size() + askers_.size() + (counted ? 0 : 1);
  const std::size_t share = std::max<std::size_t>(1, limits_.per_minute / sources);
  if (holder != holders_.end()) {
    w.share = wait(holder->second.taken, share, now);
    holder->second.last_ask = now;
  } else {
    // A source that holds none has no share to wait for.
    remember_asker(keys.source, now);
  }
  return w;
}

void NewIdAllowance::take(const std::string& ip, Clock::Instant now) {
  expire(now);
  Keys keys = keys_of(ip);
  for (std::size_t i = 0; i < keys.networks.size(); ++i) {
    if (!keys.networks[i].empty()) networks_[i][keys.networks[i]].push(now);
  }
  // Taking moves the source from the askers to the holders.
  forget_asker(keys.source);
  Holder& holder = holders_[keys.source];
  holder.taken.push(now);
  holder.last_ask = now;
  entries_.push_back(Entry{now, std::move(keys)});
}

std::size_t NewIdAllowance::bytes() const { return entries_.size() * kEntryCost + askers_.size() * kAskerCost; }

}  // namespace lw::server
