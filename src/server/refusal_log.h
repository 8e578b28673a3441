// Which refusals the server's log has told of: each kind at most once a
// minute per client address, so that a flood from one address costs the log
// a line a minute and a crowd of addresses no more than the table's bound.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "server/attempt_windows.h"

namespace lw::server {

class RefusalLog {
 public:
  // True when a refusal of `kind` met `address` (its address_key) and none of
  // that kind was told of for that address within the last minute: the caller
  // then logs one line. Thread-safe.
  bool first(std::string_view kind, const std::string& address, Clock::Instant now);

 private:
  std::mutex mu_;
  AttemptWindows told_{AttemptLimits{.per_window = 1}};
};

}  // namespace lw::server
