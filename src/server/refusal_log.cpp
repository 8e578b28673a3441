/*
 * Joins kind and address into one key, then asks the one-per-window table under the lock.
 */
#include "server/refusal_log.h"

namespace lw::server {

bool RefusalLog::first(std::string_view kind, const std::string& address, Clock::Instant now) {
  std::string key(kind);
  key += ' ';
  key += address;
  std::lock_guard lock(mu_);
  return told_.first_refusal(key, now);
}

}  // namespace lw::server
