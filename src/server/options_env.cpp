#include "server/options_env.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/log.h"

namespace lw::server {

namespace {

// A whole number from 1 to `max`, or none when the variable is unset or
// holds anything else.
std::optional<std::uint64_t> setting(const char* name, std::uint64_t max) {
  const char* text = std::getenv(name);
  if (!text) return std::nullopt;
  std::string_view v = text;
  std::uint64_t n = 0;
  bool ok = !v.empty() && v.size() <= 12 && v.find_first_not_of("0123456789") == std::string_view::npos;
  if (ok) {
    for (char c : v) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    ok = n >= 1 && n <= max;
  }
  if (!ok) {
    lw::logger("ostrane_server")
        ->warn("ignoring {}='{}' (expected a whole number from 1 to {})", name, lw::printable(v), max);
    return std::nullopt;
  }
  return n;
}

}  // namespace

void apply_environment(ServerOptions& options) {
  if (auto mb = setting("LANTERNWICK_UNPROVEN_BUDGET_MB", 1u << 20)) {
    options.unproven.budget_bytes = static_cast<std::size_t>(*mb) << 20;
  }
  if (auto n = setting("LANTERNWICK_UNPROVEN_PER_ADDRESS", 1'000'000)) {
    // An IPv6 /56 and /48 keep the same multiples of it as by default.
    options.unproven.per_address = static_cast<std::size_t>(*n);
    options.unproven.per_56 = 2 * options.unproven.per_address;
    options.unproven.per_48 = 4 * options.unproven.per_address;
  }
  if (auto n = setting("LANTERNWICK_NEW_IDS_PER_MINUTE", 100'000)) {
    options.registrations.new_ids_per_minute = static_cast<std::uint32_t>(*n);
  }
  if (auto n = setting("LANTERNWICK_MAX_HOSTS", 10'000'000)) {
    options.registrations.max_known_ids = static_cast<std::size_t>(*n);
  }
  if (auto secs = setting("LANTERNWICK_PEER_SILENCE_SECS", 86'400)) {
    auto& t = options.timeouts;
    t.peer_silence = std::chrono::seconds(*secs);
    // A live peer is asked at least three times before it counts as silent.
    t.ping_interval = std::min(t.ping_interval, t.peer_silence / 3);
  }
}

}  // namespace lw::server
