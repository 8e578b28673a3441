// How many channels the host's end opens to its server for one far end (the
// address its ICE saw) in a minute. Every channel's connect reaches the
// server from the host's own address, so without this one far end could
// spend what the server allows that address, and with it every other direct
// viewer's way in. Well under the server's 20 viewer connects a minute.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"

namespace lw::p2p {

struct FarEndLimits {
  std::uint32_t per_minute = 10;
  // Far ends remembered at once; past it the one counted longest ago goes.
  std::size_t far_ends = 4096;
};

// What a far end counts as: an IPv4 address (also one IPv4-mapped) as
// itself, an IPv6 address by its /64, which one network holds whole; any
// other text as itself ("" for a far end that could not be named).
std::string far_end_key(std::string_view address);

// Thread-safe: every session of one listener shares it.
class FarEndAllowance {
 public:
  explicit FarEndAllowance(FarEndLimits limits = {}, const lw::Clock& clock = lw::system_clock())
      : limits_(limits), clock_(clock) {}

  // Counts one channel of `address`; false when its minute's allowance is spent.
  bool take(std::string_view address);

 private:
  struct Window {
    lw::Clock::Instant start;
    std::uint32_t count = 0;
  };
  const FarEndLimits limits_;
  const lw::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
  std::deque<std::string> order_;  // keys in the order their windows opened
};

}  // namespace lw::p2p
