// TURN credentials for the host's direct sessions, fetched once and reused.
// Anyone who knows the host's id can post offers, and each would otherwise
// cost a request to the user's TURN credentials service.
//
// How long credentials last: TURN REST credentials (what credentials services
// commonly hand out, coturn's shared-secret scheme among them) carry their
// expiry in the username, "<Unix seconds>:<name>"; the earliest such time among
// the entries is when the answer expires. It is reused until shortly before:
// renewed once less than five minutes remain, or half of what remained when it
// was fetched, whichever is less, so that a session still gets time on the TURN
// server with them. An answer that names no expiry is reused for five minutes.
// Whatever the answer says, it is reused for at least a minute and at most a
// day, and a failed request is tried again at most once a minute.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "p2p/ice_servers.h"

namespace lw::p2p {

class TurnCredentialsCache {
 public:
  using Fetch = std::function<Result<std::vector<IceServerEntry>>(const std::string& url)>;

  static constexpr std::chrono::seconds kRetryAfterFailure{60};
  static constexpr std::chrono::seconds kShortestReuse{60};
  static constexpr std::chrono::seconds kRenewBeforeExpiry{300};
  static constexpr std::chrono::seconds kLifetimeUnnamed{300};
  static constexpr std::chrono::seconds kLongestReuse{24 * 3600};

  explicit TurnCredentialsCache(Fetch fetch = fetch_turn_credentials, const Clock& clock = system_clock());

  struct Lookup {
    Result<std::vector<IceServerEntry>> entries;
    bool fetched = false;  // this call made the request (its failure is news)
  };

  // The credentials of `url`: the last answer while it lasts, else a new
  // request, one at a time (callers meanwhile wait for its answer). Blocking.
  Lookup get(const std::string& url);

 private:
  struct Held {
    std::string url;
    Result<std::vector<IceServerEntry>> entries;
    Clock::Instant until;
  };
  std::optional<Result<std::vector<IceServerEntry>>> still_held(const std::string& url);
  Clock::Instant reuse_until(const Result<std::vector<IceServerEntry>>& entries) const;

  Fetch fetch_;
  const Clock& clock_;
  std::mutex requesting_;  // held across a request, so that one goes out at a time
  std::mutex mu_;          // guards held_, never held across a request
  std::optional<Held> held_;
};

}  // namespace lw::p2p
