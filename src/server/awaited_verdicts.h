// The host verdicts the server still waits for, with the address the server
// saw each viewer at, so that a rejection the host sends after its viewer went
// (the viewer closed right after its auth, the host counted a wrong password
// the viewer never waited for, or the host's connection was lost before it
// could say) is still audited, with that address.
//
// Two kinds are kept apart. A verdict is due once the viewer's auth went to
// the host: it is held from then on, whether the viewer stays or not, and
// nothing else pushes it out; past a limit no further auth goes to that host
// until a verdict frees room. A verdict may come for a viewer that was
// challenged and went with no auth passed on (its host counted an exchange of
// a direct channel), or that its host's connection took with it: these are
// held apart, and past a limit the oldest of them goes, so a stranger's own
// pending attempts push out only their like. Past the limit of each host, its
// own oldest goes; past the limit in all, the host that holds the most gives
// up its oldest, so no host's churn pushes out the records of others.
//
// Both are kept per host id, not per connection: a host that lost its
// connection tells the verdicts it owes over its next one, after its back-off
// and a registration. Each goes when its verdict comes, and once the wait is
// over.
//
// The viewers of one network (an IPv4 /24, an IPv6 /48, which holds 65,536
// /64s) hold only a share of each kind, of a host's and of all: past it, no
// further auth of theirs goes, and their own oldest that may come goes first,
// so they push out no one else's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace lw::server {

struct VerdictLimits {
  // A host answers at once; this covers a host under load and a host that
  // lost its connection and is back: its longest back-off (a minute, and a
  // share of one more at most) and a registration, with room to spare.
  std::chrono::seconds wait{180};
  std::size_t per_host = 64;
  std::size_t in_all = 4096;
  // What the viewers of one network may hold of a host's, and of all.
  std::size_t per_network = 16;
  std::size_t per_network_in_all = 256;
};

// Not thread-safe: its owner's lock guards it.
class AwaitedVerdicts {
 public:
  explicit AwaitedVerdicts(VerdictLimits limits = {}) : limits_(limits) {}

  // The auth of viewer `sid`, seen at `ip`, goes to host `host` at `now`: its
  // verdict is due. False, and nothing held, when the host's due verdicts (or
  // all hosts') are at their limit: the auth must not go then.
  bool expect(std::string_view host, std::uint32_t sid, std::string ip, Clock::Instant now);
  // Viewer `sid` of host `host`, seen at `ip`, challenged, went at `now` (or
  // its host's connection ended): a verdict may come. One already due stays
  // as it is; past the host's limit its own oldest that may come goes, and
  // past the limit in all the oldest of the host that holds the most.
  void await(std::string_view host, std::uint32_t sid, std::string ip, Clock::Instant now);
  // The address of viewer `sid` when host `host`'s verdict on it is awaited
  // at `now`; it is awaited no longer.
  std::optional<std::string> take(std::string_view host, std::uint32_t sid, Clock::Instant now);

  std::size_t size() const { return due_.size() + maybe_.size(); }

 private:
  struct Awaited {
    std::string host;
    std::uint32_t sid = 0;
    std::string ip;
    Clock::Instant since;
    std::string network;  // id_source(ip)
  };
  // Records oldest first, with running counts by host, by network and by
  // both, so that a limit is a lookup rather than a pass over thousands of
  // records under the live state's lock.
  class List {
   public:
    std::deque<Awaited>& items() { return items_; }
    std::size_t size() const { return items_.size(); }
    void push(Awaited a);
    std::deque<Awaited>::iterator erase(std::deque<Awaited>::iterator it);
    std::size_t of_host(std::string_view host) const;
    std::size_t of_network(const std::string& network) const;
    std::size_t of_host_network(std::string_view host, const std::string& network) const;
    // The number the host holding the most holds.
    std::size_t most_of_a_host() const;

   private:
    using Counts = std::map<std::string, std::size_t, std::less<>>;
    static void count(Counts& counts, std::string key, int by);
    static std::string both(std::string_view host, const std::string& network);
    std::deque<Awaited> items_;
    Counts hosts_, networks_, host_networks_;
  };
  void expire(Clock::Instant now);
  // Under the limit in all: the record to make room with for one of `host`.
  std::deque<Awaited>::iterator oldest_of_the_most(std::string_view host);

  VerdictLimits limits_;
  List due_;
  List maybe_;
};

}  // namespace lw::server
