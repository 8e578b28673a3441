#include "server/registration_windows.h"

#include <algorithm>
#include <vector>

#include "server/address_key.h"

namespace lw::server {

namespace {

// What one bucket costs at most: the longest key (a 12-digit id) twice and
// the table's own overhead, rounded up.
constexpr std::size_t kBucketCost = 256;
// A bucket lasts until it is full again: at most this many minutes.
constexpr std::size_t kBucketMinutes = 4;

std::chrono::seconds whole_seconds_up(Clock::Instant::duration d) {
  return std::chrono::ceil<std::chrono::seconds>(d);
}

AttemptLimits registrations_limits(std::uint32_t per_window, const RegistrationLimits& l) {
  return {.per_window = per_window, .max_bytes = l.registrations_table_bytes, .keep_live = true};
}

}  // namespace

std::string_view refusal_text(RegistrationRefusal refusal) {
  switch (refusal) {
    case RegistrationRefusal::NewIds: return "Too many new hosts from this address; try again in a minute.";
    case RegistrationRefusal::Id: return "This ID registered too often; try again in a few seconds.";
    case RegistrationRefusal::Address: return "Too many registrations from this address; try again in a minute.";
    case RegistrationRefusal::ServerNewIds: return "Too many new hosts on this server; try again in a minute.";
    case RegistrationRefusal::ServerFull: return "This server is busy: it keeps as many hosts as it may.";
    // The server's new ids are what its source waits for, as for ServerNewIds.
    case RegistrationRefusal::ServerShare: return "Too many new hosts on this server; try again in a minute.";
  }
  return {};
}

RegistrationWindows::RegistrationWindows(RegistrationLimits limits)
    : limits_(limits),
      new_ids_({.per_address = limits.new_ids_per_address,
                .per_56 = limits.new_ids_per_56,
                .per_48 = limits.new_ids_per_48,
                .per_minute = limits.new_ids_per_minute}),
      // Every id that may hold a bucket: the known ones, and those let in
      // while the buckets of the first ones last.
      ids_({.burst = limits.id_burst,
            .refill = limits.id_refill,
            .max_bytes = (limits.max_known_ids + kBucketMinutes * limits.new_ids_per_minute + 1) * kBucketCost,
            .keep_live = true}),
      addresses_{AttemptWindows(registrations_limits(limits.per_address, limits)),
                 AttemptWindows(registrations_limits(limits.per_56, limits)),
                 AttemptWindows(registrations_limits(limits.per_48, limits))} {}

std::optional<RegistrationRefused> RegistrationWindows::admit(const std::string& ip, const std::string& id,
                                                              bool new_id, std::size_t known_ids,
                                                              Clock::Instant now) {
  using Duration = Clock::Instant::duration;
  const Duration zero = Duration::zero();
  if (new_id && known_ids >= limits_.max_known_ids) {
    return RegistrationRefused{RegistrationRefusal::ServerFull, std::chrono::seconds(60)};
  }
  // The address's key, then its /56's and its /48's for IPv6.
  std::vector<std::string> keys{address_key(ip)};
  for (auto& wider : wider_keys(ip)) keys.push_back(std::move(wider));

  // The first limit met names the refusal; the wait is the longest.
  std::optional<RegistrationRefusal> met;
  Duration wait = zero;
  auto check = [&](Duration d, RegistrationRefusal kind) {
    if (d <= zero) return;
    if (!met) met = kind;
    wait = std::max(wait, d);
  };
  if (new_id) {
    const NewIdWaits w = new_ids_.ask(ip, now);
    check(w.network, RegistrationRefusal::NewIds);
    check(w.server, RegistrationRefusal::ServerNewIds);
    check(w.share, RegistrationRefusal::ServerShare);
  }
  check(ids_.wait(id, now), RegistrationRefusal::Id);
  for (std::size_t i = 0; i < keys.size(); ++i) check(addresses_[i].wait(keys[i], now), RegistrationRefusal::Address);
  if (met) return RegistrationRefused{*met, whole_seconds_up(wait)};

  if (new_id) new_ids_.take(ip, now);
  ids_.take(id, now);
  for (std::size_t i = 0; i < keys.size(); ++i) addresses_[i].add(keys[i], now);
  return std::nullopt;
}

std::size_t RegistrationWindows::bytes() const {
  std::size_t n = new_ids_.bytes() + ids_.bytes();
  for (const auto& t : addresses_) n += t.bytes();
  return n;
}

}  // namespace lw::server
