// How often hosts may register. Every registration writes a host_online entry
// to the audit journal and, when it ends, a host_offline one, and a new id
// stays in hosts.json for good; so each kind is bounded per minute:
//   - 20 ids the server does not know yet per client address;
//   - 6 registrations per id, however many addresses they come from;
//   - 200 registrations of any kind per client address.
// A host that reconnects after its network dropped registers once; 100 hosts
// behind one address, all coming back after a restart of the server, use
// half of that address's minute. An address is counted by its key
// (address_key: an IPv6 client by its /64). Only registrations let through
// are counted: one that is refused spends nobody's minute, so a host that
// knocks too often cannot shut the others of its address out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "server/attempt_windows.h"

namespace lw::server {

struct RegistrationLimits {
  std::uint32_t new_ids_per_address = 20;
  std::uint32_t per_id = 6;
  std::uint32_t per_address = 200;
};

enum class RegistrationRefusal { NewIds, Id, Address };

// The sentence a refused host shows as its reason for being offline.
std::string_view refusal_text(RegistrationRefusal refusal);

// The windows of all three limits. Not thread-safe: the known hosts' lock
// guards it, under which ids are looked up and added.
class RegistrationWindows {
 public:
  explicit RegistrationWindows(RegistrationLimits limits = {});

  // Whether `id` (new to the server or not) may register from the address
  // keyed `address` at `now`; counted in every window it falls in when it
  // may, and nowhere when it may not.
  std::optional<RegistrationRefusal> admit(const std::string& address, const std::string& id, bool new_id,
                                           Clock::Instant now);

  // True the first time a refusal of this kind for this id or address is
  // reported in its window, so that the server's log says it once a minute.
  bool first_refusal(RegistrationRefusal refusal, const std::string& address, const std::string& id,
                     Clock::Instant now);

 private:
  AttemptWindows new_ids_;
  AttemptWindows ids_;
  AttemptWindows addresses_;
};

}  // namespace lw::server
