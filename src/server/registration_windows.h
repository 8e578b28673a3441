// How often hosts may register, and how many the server keeps. Every
// registration writes a host_online entry to the audit journal and, when it
// ends, a host_offline one, and a new id stays in hosts.json until it makes
// room for another (host_probation.h); so each kind is bounded:
//   - ids the server does not know yet (NewIdAllowance): 20 within any minute
//     per client address (an IPv4 address, an IPv6 /64), and for IPv6 also 40
//     per /56 and 60 per /48 (one site's networks, which a provider or a
//     tunnel broker gives away whole), and 100 within any minute on the whole
//     server, shared by the sources (IPv4 /24s, IPv6 /48s) that ask;
//   - ids known at all: at most 50,000; there a new id takes the place of
//     one that may go (host_probation.h) or is refused as busy, and a known
//     one still registers;
//   - per id, however many addresses they come from, a bucket of 20 that
//     fills again by one every 10 s: a person who changes a host's settings
//     a few times in a row never meets it, and an id that re-registers
//     without end gets 6 a minute;
//   - registrations of any kind: 200 per client address a minute, and for
//     IPv6 also 400 per /56 and 600 per /48.
// A host that reconnects after its network dropped registers once; 100 hosts
// behind one address, all coming back after a restart of the server, use
// half of that address's minute. Only registrations let through are counted:
// one that is refused spends nobody's share, so a host that knocks too often
// cannot shut the others of its address out (its source still counts, for a
// minute, among those that share the server's new ids).
//
// No table forgets a window or a bucket that still counts: the new ids' hold
// only the ids of the last minute, the ids' buckets as many as there may be
// ids, and the registrations' tables, when full, refuse a newcomer until their
// oldest window ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "server/attempt_windows.h"
#include "server/new_id_allowance.h"
#include "server/token_buckets.h"

namespace lw::server {

struct RegistrationLimits {
  std::uint32_t new_ids_per_address = 20;  // an IPv4 address, an IPv6 /64
  std::uint32_t new_ids_per_56 = 40;
  std::uint32_t new_ids_per_48 = 60;
  std::uint32_t new_ids_per_minute = 100;  // the whole server (LANTERNWICK_NEW_IDS_PER_MINUTE)
  std::size_t max_known_ids = 50'000;      // LANTERNWICK_MAX_HOSTS
  std::uint32_t id_burst = 20;
  std::chrono::seconds id_refill{10};
  std::uint32_t per_address = 200;
  std::uint32_t per_56 = 400;
  std::uint32_t per_48 = 600;
  // What each table of registrations of any kind may hold.
  std::size_t registrations_table_bytes = std::size_t{8} << 20;
};

// NewIds: its address, /56 or /48; ServerShare: its source holds its share of
// the server's new ids, ServerNewIds: the server let in all it may.
enum class RegistrationRefusal { NewIds, Id, Address, ServerNewIds, ServerFull, ServerShare };

struct RegistrationRefused {
  RegistrationRefusal limit;  // the first limit it met
  // When the same registration would be let through (every limit counted),
  // in whole seconds rounded up, so that a refused host need not guess.
  std::chrono::seconds retry_after{0};
};

// The sentence a refused host shows as its reason for being offline.
std::string_view refusal_text(RegistrationRefusal refusal);

// The windows and buckets of every limit. Not thread-safe: the known hosts'
// lock guards it, under which ids are looked up and added.
class RegistrationWindows {
 public:
  explicit RegistrationWindows(RegistrationLimits limits = {});

  // Whether `id` (new to the server or not) may register from the client
  // address `ip` at `now`, while the server knows `known_ids` ids besides any
  // it would replace; counted against every limit when it may, and nowhere
  // when it may not.
  std::optional<RegistrationRefused> admit(const std::string& ip, const std::string& id, bool new_id,
                                           std::size_t known_ids, Clock::Instant now);

  const RegistrationLimits& limits() const { return limits_; }
  // What the tables hold now, in their own reckoning.
  std::size_t bytes() const;

 private:
  RegistrationLimits limits_;
  NewIdAllowance new_ids_;
  TokenBuckets ids_;
  // Per client address, per /56 and per /48 (an IPv4 client only in the first).
  AttemptWindows addresses_[3];
};

}  // namespace lw::server
