#include "server/registration_windows.h"

#include <algorithm>

namespace lw::server {

namespace {
// The ids' buckets hold ids of at most 12 digits: 4 MiB is some 27,000 ids
// that registered within the last 200 s.
constexpr std::size_t kIdBucketsBytes = std::size_t{4} << 20;

std::chrono::seconds whole_seconds_up(Clock::Instant::duration d) {
  return std::chrono::ceil<std::chrono::seconds>(d);
}
}  // namespace

std::string_view refusal_text(RegistrationRefusal refusal) {
  switch (refusal) {
    case RegistrationRefusal::NewIds: return "Too many new hosts from this address; try again in a minute.";
    case RegistrationRefusal::Id: return "This ID registered too often; try again in a few seconds.";
    case RegistrationRefusal::Address: return "Too many registrations from this address; try again in a minute.";
  }
  return {};
}

RegistrationWindows::RegistrationWindows(RegistrationLimits limits)
    : new_ids_({.per_window = limits.new_ids_per_address}),
      ids_({.burst = limits.id_burst, .refill = limits.id_refill, .max_bytes = kIdBucketsBytes}),
      addresses_({.per_window = limits.per_address}) {}

std::optional<RegistrationRefused> RegistrationWindows::admit(const std::string& address, const std::string& id,
                                                              bool new_id, Clock::Instant now) {
  const auto new_ids_wait = new_id ? new_ids_.wait(address, now) : Clock::Instant::duration::zero();
  const auto id_wait = ids_.wait(id, now);
  const auto address_wait = addresses_.wait(address, now);
  const auto zero = Clock::Instant::duration::zero();
  if (new_ids_wait > zero || id_wait > zero || address_wait > zero) {
    RegistrationRefused refused;
    refused.limit = new_ids_wait > zero ? RegistrationRefusal::NewIds
                    : id_wait > zero    ? RegistrationRefusal::Id
                                        : RegistrationRefusal::Address;
    refused.retry_after = whole_seconds_up(std::max({new_ids_wait, id_wait, address_wait}));
    return refused;
  }
  if (new_id) new_ids_.add(address, now);
  ids_.take(id, now);
  addresses_.add(address, now);
  return std::nullopt;
}

}  // namespace lw::server
