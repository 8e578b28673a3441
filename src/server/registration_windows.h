// How often hosts may register. Every registration writes a host_online entry
// to the audit journal and, when it ends, a host_offline one, and a new id
// stays in hosts.json for good; so each kind is bounded:
//   - 20 ids the server does not know yet per client address a minute;
//   - per id, however many addresses they come from, a bucket of 20 that
//     fills again by one every 10 s: a person who changes a host's settings
//     a few times in a row never meets it, and an id that re-registers
//     without end gets 6 a minute;
//   - 200 registrations of any kind per client address a minute.
// A host that reconnects after its network dropped registers once; 100 hosts
// behind one address, all coming back after a restart of the server, use
// half of that address's minute. An address is counted by its key
// (address_key: an IPv6 client by its /64). Only registrations let through
// are counted: one that is refused spends nobody's share, so a host that
// knocks too often cannot shut the others of its address out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "server/attempt_windows.h"
#include "server/token_buckets.h"

namespace lw::server {

struct RegistrationLimits {
  std::uint32_t new_ids_per_address = 20;
  std::uint32_t id_burst = 20;
  std::chrono::seconds id_refill{10};
  std::uint32_t per_address = 200;
};

enum class RegistrationRefusal { NewIds, Id, Address };

struct RegistrationRefused {
  RegistrationRefusal limit;  // the first limit it met
  // When the same registration would be let through (every limit counted),
  // in whole seconds rounded up, so that a refused host need not guess.
  std::chrono::seconds retry_after{0};
};

// The sentence a refused host shows as its reason for being offline.
std::string_view refusal_text(RegistrationRefusal refusal);

// The windows and buckets of all three limits. Not thread-safe: the known
// hosts' lock guards it, under which ids are looked up and added.
class RegistrationWindows {
 public:
  explicit RegistrationWindows(RegistrationLimits limits = {});

  // Whether `id` (new to the server or not) may register from the address
  // keyed `address` at `now`; counted against every limit when it may, and
  // nowhere when it may not.
  std::optional<RegistrationRefused> admit(const std::string& address, const std::string& id, bool new_id,
                                           Clock::Instant now);

 private:
  AttemptWindows new_ids_;
  TokenBuckets ids_;
  AttemptWindows addresses_;
};

}  // namespace lw::server
