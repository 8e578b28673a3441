// Viewers' connect attempts, a minute's window each: 20 per client address
// (an IPv4 address, an IPv6 /64), and for IPv6 also 40 per /56 and 60 per
// /48, since one site (which a provider or a tunnel broker gives away whole)
// holds 65,536 /64s. An attempt that its own address's window refuses is
// counted there and nowhere else; one that a wider network refuses is counted
// nowhere, so it opens no window of its own. So a /48 has at most 60 windows
// of its /64s at a time, and one /64 that knocks too often spends nothing of
// its site's.
//
// Each table holds 2 MiB of windows. Full, it lets go of the oldest windows
// still under their limit, never one at its limit: an address refused stays
// refused until its minute is over. Only when every window is at its limit is
// a newcomer refused, until the oldest ends. Not thread-safe: the live
// state's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/clock.h"
#include "server/attempt_windows.h"

namespace lw::server {

struct ConnectLimits {
  std::uint32_t per_address = 20;
  std::uint32_t per_56 = 40;
  std::uint32_t per_48 = 60;
  std::size_t table_bytes = std::size_t{2} << 20;  // each of the three tables
};

class ConnectAttempts {
 public:
  explicit ConnectAttempts(ConnectLimits limits = {});

  // Counts one attempt from the client address `ip` at `now`; false when a
  // limit refuses it.
  bool note(const std::string& ip, Clock::Instant now);
  // The attempts counted in the window of `address` (an address_key) at `now`.
  std::uint32_t count(const std::string& address, Clock::Instant now) { return tables_[0].count(address, now); }

 private:
  // Per client address, per /56 and per /48 (an IPv4 client only in the first).
  AttemptWindows tables_[3];
};

}  // namespace lw::server
