/*
 * Keeps the known ids sorted by last_seen in several indexes so that room_for can name one to drop
 * without scanning the table: every offline id, offline ids on probation, each source's count and
 * offline ids, and the sources with more than one id on probation by count. An Entry points into
 * sources_ while its id is on probation. The offline sets are keyed by (last_seen, id), so an id
 * leaves them under its old last_seen before that changes. Callers report each change through
 * seen, hold, release and forget.
 */
#include "server/host_probation.h"

#include <algorithm>

#include "server/address_key.h"

namespace lw::server {

bool on_probation(const KnownHost& host) {
  if (!host.first_seen) return false;
  // A clock set back since its first registration does not end it.
  return host.last_seen < *host.first_seen || host.last_seen - *host.first_seen < kProbationSecs;
}

// Example: 50,000 ids give 500 each; 50 ids give 0, raised to 1.
std::size_t probation_share(std::size_t max_known_ids) { return std::max<std::size_t>(1, max_known_ids / 100); }

std::string_view drop_cause_text(DropCause cause) {
  switch (cause) {
    case DropCause::Probation: return "on probation: not seen again a day after its first registration";
    case DropCause::Unseen: return "unseen for 90 days";
  }
  return {};
}

void HostProbation::rebuild(const KnownHostTable& table) {
  crowded_.clear();
  entries_.clear();
  offline_.clear();
  offline_probation_.clear();
  sources_.clear();
  for (const auto& [id, host] : table) seen(id, host);
}

void HostProbation::seen(const std::string& id, const KnownHost& host) {
  auto [it, added] = entries_.try_emplace(id);
  Entry& e = it->second;
  const bool offline = e.connections == 0;
  // The old (last_seen, id) key must leave the offline sets, and the old source count must drop,
  // before last_seen and the source change.
  if (!added) {
    if (offline) remove_offline(id, e);
    leave(e);
  }
  e.last_seen = host.last_seen;
  if (on_probation(host)) {
    // A source comes from the first address, or the last one when the first is empty; try_emplace
    // reuses the existing source.
    e.source = &*sources_.try_emplace(id_source(host.first_ip.empty() ? host.last_ip : host.first_ip)).first;
    join(e);
  }
  if (offline) add_offline(id, e);
}

void HostProbation::hold(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // Only the first hold takes the id out of the offline sets.
  if (it->second.connections++ == 0) remove_offline(id, it->second);
}

void HostProbation::release(const std::string& id) {
  auto it = entries_.find(id);
  // A release without a matching hold is ignored.
  if (it == entries_.end() || it->second.connections == 0) return;
  if (--it->second.connections == 0) add_offline(id, it->second);
}

void HostProbation::forget(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.connections == 0) remove_offline(id, it->second);
  leave(it->second);
  entries_.erase(it);
}

std::optional<RoomMaker> HostProbation::room_for(const std::string& source, std::uint64_t now,
                                                 std::size_t share) const {
  // A source that holds its share makes room among its own ids only.
  if (auto own = sources_.find(source); own != sources_.end() && own->second.on_probation >= share) {
    if (own->second.offline.empty()) return std::nullopt;
    return RoomMaker{own->second.offline.begin()->second, DropCause::Probation};
  }
  // The sources past their share give up theirs first; there are at most as
  // many of them as the table holds shares.
  const ByAge::value_type* pick = nullptr;
  // Goes from the most crowded source down and stops at one holding no more than its share; the
  // oldest offline id among them wins.
  for (auto s = crowded_.rbegin(); s != crowded_.rend() && s->first > share; ++s) {
    const ByAge& theirs = s->second->second.offline;
    if (!theirs.empty() && (!pick || *theirs.begin() < *pick)) pick = &*theirs.begin();
  }
  if (!pick && !offline_probation_.empty()) pick = &*offline_probation_.begin();
  if (pick) return RoomMaker{pick->second, DropCause::Probation};
  // The check on now keeps the subtraction from wrapping below zero.
  if (!offline_.empty() && now >= kUnseenSecs && offline_.begin()->first <= now - kUnseenSecs) {
    return RoomMaker{offline_.begin()->second, DropCause::Unseen};
  }
  return std::nullopt;
}

void HostProbation::add_offline(const std::string& id, const Entry& e) {
  offline_.emplace(e.last_seen, id);
  if (!e.source) return;
  offline_probation_.emplace(e.last_seen, id);
  e.source->second.offline.emplace(e.last_seen, id);
}

void HostProbation::remove_offline(const std::string& id, const Entry& e) {
  offline_.erase({e.last_seen, id});
  if (!e.source) return;
  offline_probation_.erase({e.last_seen, id});
  e.source->second.offline.erase({e.last_seen, id});
}

void HostProbation::join(Entry& e) {
  // Example: going from 2 to 3 replaces (2, source) with (3, source); going to 2 only adds, since
  // a count of 1 is never stored.
  const std::size_t n = ++e.source->second.on_probation;
  if (n > 2) crowded_.erase({n - 1, e.source});
  if (n > 1) crowded_.emplace(n, e.source);
}

void HostProbation::leave(Entry& e) {
  if (!e.source) return;
  const std::size_t n = --e.source->second.on_probation;
  crowded_.erase({n + 1, e.source});
  if (n > 1) crowded_.emplace(n, e.source);
  // The source goes once none of its ids is on probation, so e.source is cleared right after.
  if (n == 0) sources_.erase(sources_.find(e.source->first));
  e.source = nullptr;
}

}  // namespace lw::server
