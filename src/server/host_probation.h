// Which known id makes room for a new one once the server keeps as many ids
// as it may. A new id is on probation until it is seen again a day or more
// after its first registration: one that registered and went has proved
// nothing, and is the first to go, the least recently seen first. Then go ids
// unseen for 90 days. A connected id, and one past probation and seen within
// 90 days, never go.
//
// At the ceiling each source (id_source: an IPv4 /24, an IPv6 /48) holds at
// most its share of ids on probation: a new id from a source that holds its
// share takes the place of one of that source's own, so a source that keeps
// registering new ids pushes out no more of everyone else's than its share. A
// source past its share (it got there while there was room) gives up its ids
// before the others do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "server/known_hosts.h"

namespace lw::server {

inline constexpr std::uint64_t kProbationSecs = 24 * 60 * 60;
inline constexpr std::uint64_t kUnseenSecs = 90 * 24 * 60 * 60;

// Whether `host` has not yet been seen a day or more after its first
// registration. An id without a first_seen is past probation.
bool on_probation(const KnownHost& host);

// Each source's share of ids on probation at the ceiling: a hundredth of it,
// at least one. It takes a hundred networks, each at its share, to fill the
// table, and one network pushes out at most a hundredth of the others' ids
// (500 of 50,000).
std::size_t probation_share(std::size_t max_known_ids);

enum class DropCause { Probation, Unseen };

// Why an id went, for the server's log and the audit.
std::string_view drop_cause_text(DropCause cause);

struct RoomMaker {
  std::string id;
  DropCause cause = DropCause::Probation;
};

// The known ids in the order in which they would make room. Not thread-safe:
// the known hosts' lock guards it, as it does the table it follows.
class HostProbation {
 public:
  HostProbation() = default;
  // It points into its own tables.
  HostProbation(const HostProbation&) = delete;
  HostProbation& operator=(const HostProbation&) = delete;

  // Starts over from a table just read, with no id connected.
  void rebuild(const KnownHostTable& table);
  // `id`'s entry as it stands now, new or changed by a registration or a departure.
  void seen(const std::string& id, const KnownHost& host);
  // A registration of `id` let through, and the end of one: while it holds
  // one, an id is connected.
  void hold(const std::string& id);
  void release(const std::string& id);
  // `id` has left the table.
  void forget(const std::string& id);

  // The id that a new one from `source` takes the place of at the ceiling, at
  // `now` (Unix seconds), when each source's share is `share`; none when no
  // id may go for it.
  std::optional<RoomMaker> room_for(const std::string& source, std::uint64_t now, std::size_t share) const;

 private:
  using ByAge = std::set<std::pair<std::uint64_t, std::string>>;
  struct Source {
    std::size_t on_probation = 0;  // connected or not
    ByAge offline;                 // those of them not connected
  };
  using Sources = std::unordered_map<std::string, Source>;
  struct Entry {
    std::uint64_t last_seen = 0;
    std::uint32_t connections = 0;
    Sources::value_type* source = nullptr;  // while on probation
  };

  void add_offline(const std::string& id, const Entry& e);
  void remove_offline(const std::string& id, const Entry& e);
  // On probation from e.source, or no longer.
  void join(Entry& e);
  void leave(Entry& e);

  std::unordered_map<std::string, Entry> entries_;
  ByAge offline_;            // every id not connected
  ByAge offline_probation_;  // those of them on probation
  Sources sources_;          // those with ids on probation
  // The sources with more than one id on probation (one is never past a
  // share), by how many.
  std::set<std::pair<std::size_t, Sources::value_type*>> crowded_;
};

}  // namespace lw::server
