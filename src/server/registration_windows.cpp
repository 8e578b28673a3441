#include "server/registration_windows.h"

namespace lw::server {

namespace {
// The ids' windows hold ids of at most 12 digits: 4 MiB is some 35,000 ids.
constexpr std::size_t kIdWindowsBytes = std::size_t{4} << 20;
}  // namespace

std::string_view refusal_text(RegistrationRefusal refusal) {
  switch (refusal) {
    case RegistrationRefusal::NewIds: return "Too many new hosts from this address; try again in a minute.";
    case RegistrationRefusal::Id: return "This ID registered too often; try again in a minute.";
    case RegistrationRefusal::Address: return "Too many registrations from this address; try again in a minute.";
  }
  return {};
}

RegistrationWindows::RegistrationWindows(RegistrationLimits limits)
    : new_ids_({.per_window = limits.new_ids_per_address}),
      ids_({.per_window = limits.per_id, .max_bytes = kIdWindowsBytes}),
      addresses_({.per_window = limits.per_address}) {}

std::optional<RegistrationRefusal> RegistrationWindows::admit(const std::string& address, const std::string& id,
                                                              bool new_id, Clock::Instant now) {
  if (new_id && !new_ids_.allows(address, now)) return RegistrationRefusal::NewIds;
  if (!ids_.allows(id, now)) return RegistrationRefusal::Id;
  if (!addresses_.allows(address, now)) return RegistrationRefusal::Address;
  if (new_id) new_ids_.add(address, now);
  ids_.add(id, now);
  addresses_.add(address, now);
  return std::nullopt;
}

bool RegistrationWindows::first_refusal(RegistrationRefusal refusal, const std::string& address,
                                        const std::string& id, Clock::Instant now) {
  switch (refusal) {
    case RegistrationRefusal::NewIds: return new_ids_.first_refusal(address, now);
    case RegistrationRefusal::Id: return ids_.first_refusal(id, now);
    case RegistrationRefusal::Address: return addresses_.first_refusal(address, now);
  }
  return false;
}

}  // namespace lw::server
