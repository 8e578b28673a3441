#include "server/host_probation.h"

#include <algorithm>

#include "server/id_source.h"

namespace lw::server {

bool on_probation(const KnownHost& host) {
  if (!host.first_seen) return false;
  // A clock set back since its first registration does not end it.
  return host.last_seen < *host.first_seen || host.last_seen - *host.first_seen < kProbationSecs;
}

std::size_t probation_share(std::size_t max_known_ids) { return std::max<std::size_t>(1, max_known_ids / 100); }

std::string_view drop_cause_text(DropCause cause) {
  switch (cause) {
    case DropCause::Probation: return "on probation: not seen again a day after its first registration";
    case DropCause::Unseen: return "unseen for 90 days";
  }
  return {};
}

void HostProbation::rebuild(const KnownHostTable& table) {
  *this = HostProbation();
  for (const auto& [id, host] : table) seen(id, host);
}

void HostProbation::seen(const std::string& id, const KnownHost& host) {
  auto [it, added] = entries_.try_emplace(id);
  Entry& e = it->second;
  if (!added) unindex(id, e);
  e.last_seen = host.last_seen;
  e.probation = on_probation(host);
  e.source = e.probation ? id_source(host.first_ip.empty() ? host.last_ip : host.first_ip) : std::string();
  index(id, e);
}

void HostProbation::hold(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  unindex(id, it->second);
  ++it->second.connections;
  index(id, it->second);
}

void HostProbation::release(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.connections == 0) return;
  unindex(id, it->second);
  --it->second.connections;
  index(id, it->second);
}

void HostProbation::forget(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  unindex(id, it->second);
  entries_.erase(it);
}

std::optional<RoomMaker> HostProbation::room_for(const std::string& source, std::uint64_t now,
                                                 std::size_t share) const {
  auto oldest_of = [&](const std::string& s) -> const ByAge::value_type* {
    auto it = offline_probation_by_source_.find(s);
    return it == offline_probation_by_source_.end() || it->second.empty() ? nullptr : &*it->second.begin();
  };
  // A source that holds its share makes room among its own ids only.
  if (on_probation_from(source) >= share) {
    if (auto own = oldest_of(source)) return RoomMaker{own->second, DropCause::Probation};
    return std::nullopt;
  }
  // The sources past their share give up theirs first; there are at most as
  // many of them as the table holds shares.
  const ByAge::value_type* pick = nullptr;
  for (auto s = sources_by_count_.rbegin(); s != sources_by_count_.rend() && s->first > share; ++s) {
    auto theirs = oldest_of(s->second);
    if (theirs && (!pick || *theirs < *pick)) pick = theirs;
  }
  if (!pick && !offline_probation_.empty()) pick = &*offline_probation_.begin();
  if (pick) return RoomMaker{pick->second, DropCause::Probation};
  if (!offline_.empty() && now >= kUnseenSecs && offline_.begin()->first <= now - kUnseenSecs) {
    return RoomMaker{offline_.begin()->second, DropCause::Unseen};
  }
  return std::nullopt;
}

std::size_t HostProbation::on_probation_from(const std::string& source) const {
  auto it = probation_count_.find(source);
  return it == probation_count_.end() ? 0 : it->second;
}

void HostProbation::index(const std::string& id, const Entry& e) {
  if (e.probation) count(e.source, true);
  if (e.connections > 0) return;
  offline_.emplace(e.last_seen, id);
  if (e.probation) {
    offline_probation_.emplace(e.last_seen, id);
    offline_probation_by_source_[e.source].emplace(e.last_seen, id);
  }
}

void HostProbation::unindex(const std::string& id, const Entry& e) {
  if (e.probation) count(e.source, false);
  if (e.connections > 0) return;
  offline_.erase({e.last_seen, id});
  if (e.probation) {
    offline_probation_.erase({e.last_seen, id});
    auto it = offline_probation_by_source_.find(e.source);
    if (it != offline_probation_by_source_.end()) {
      it->second.erase({e.last_seen, id});
      if (it->second.empty()) offline_probation_by_source_.erase(it);
    }
  }
}

void HostProbation::count(const std::string& source, bool up) {
  auto [it, added] = probation_count_.try_emplace(source, 0);
  if (!added) sources_by_count_.erase({it->second, source});
  if (up) {
    ++it->second;
  } else if (it->second > 0) {
    --it->second;
  }
  if (it->second == 0) {
    probation_count_.erase(it);
  } else {
    sources_by_count_.emplace(it->second, source);
  }
}

}  // namespace lw::server
