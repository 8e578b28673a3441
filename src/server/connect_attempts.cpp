/*
 * Counts viewers' connect attempts in three windowed tables: per address, per /56 and per /48, as
 * each table is keyed by address_key and wider_keys.
 */
#include "server/connect_attempts.h"

#include <vector>

#include "server/address_key.h"

namespace lw::server {

namespace {

// keep_at_limit lets a full table evict only windows that are still under their limit.
AttemptLimits table_limits(std::uint32_t per_window, const ConnectLimits& l) {
  return {.per_window = per_window, .max_bytes = l.table_bytes, .keep_at_limit = true};
}

}  // namespace

ConnectAttempts::ConnectAttempts(ConnectLimits limits)
    : tables_{AttemptWindows(table_limits(limits.per_address, limits)),
              AttemptWindows(table_limits(limits.per_56, limits)),
              AttemptWindows(table_limits(limits.per_48, limits))} {}

bool ConnectAttempts::note(const std::string& ip, Clock::Instant now) {
  std::vector<std::string> keys{address_key(ip)};
  for (auto& wider : wider_keys(ip)) keys.push_back(std::move(wider));
  // Its own window at its limit: counted there, as every attempt of a window is.
  if (!tables_[0].allows(keys[0], now)) {
    tables_[0].add(keys[0], now);
    return false;
  }
  // All tables are checked before any is written to, so an attempt refused by a wider network adds
  // nothing anywhere.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (tables_[i].wait(keys[i], now) > Clock::Instant::duration::zero()) return false;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) tables_[i].add(keys[i], now);
  return true;
}

}  // namespace lw::server
