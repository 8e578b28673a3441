// Viewers that went while their host's verdict on their sign-in could still
// come: the address the server saw each at, so that a rejection the host sends
// after its viewer went (the viewer closed right after its auth, or the host
// counted a wrong password the viewer never waited for) is still audited, with
// that address. What a peer makes the server hold here is bounded, per host
// connection and in all, and given back when the verdict comes, when the
// host's connection ends, and once the wait is over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/clock.h"

namespace lw::server {

struct VerdictLimits {
  // A host answers at once; this covers a host under load.
  std::chrono::seconds wait{30};
  std::size_t per_host = 64;
  std::size_t in_all = 4096;
};

// Not thread-safe: its owner's lock guards it.
class AwaitedVerdicts {
 public:
  explicit AwaitedVerdicts(VerdictLimits limits = {}) : limits_(limits) {}

  // Viewer `sid` of host connection `conn`, seen at `ip`, went at `now`.
  // Past a limit the oldest waiting one (of that host, or in all) goes.
  void await(std::uint64_t conn, std::uint32_t sid, std::string ip, Clock::Instant now);
  // The address of viewer `sid` when connection `conn`'s verdict on it is
  // awaited at `now`; it is awaited no longer.
  std::optional<std::string> take(std::uint64_t conn, std::uint32_t sid, Clock::Instant now);
  // Connection `conn` ended: none of its verdicts will come.
  void forget_host(std::uint64_t conn);

  std::size_t size() const { return waiting_.size(); }

 private:
  struct Awaited {
    std::uint64_t conn = 0;
    std::uint32_t sid = 0;
    std::string ip;
    Clock::Instant since;
  };
  void expire(Clock::Instant now);

  VerdictLimits limits_;
  std::deque<Awaited> waiting_;  // oldest first
};

}  // namespace lw::server
