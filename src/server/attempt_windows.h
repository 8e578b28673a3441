// How often each client address (or host id) may do something within a
// minute: connect a viewer, register a host.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "core/clock.h"

namespace lw::server {

struct AttemptLimits {
  std::uint32_t per_window = 20;
  std::chrono::seconds window{60};
  // What the table may hold: each window costs its key twice plus a fixed
  // overhead. So many keys come from outside (every address of a crowd,
  // every id) that their number is not ours to choose.
  std::size_t max_bytes = std::size_t{2} << 20;
  // Over `max_bytes`: false, the oldest windows go; true, no window goes
  // before it ends, and an address without one waits (wait()) until the
  // oldest ends, so that a full table refuses rather than forgets.
  bool keep_live = false;
  // Without keep_live: only windows still under their limit go, the oldest
  // first; a window at its limit stays until it ends, and when every window
  // is at its limit an address without one waits (wait()) as with keep_live.
  bool keep_at_limit = false;
};

// One window per address (or id), opened by its first attempt; the first
// `per_window` attempts of a window are allowed, later ones are refused and
// counted too by note() (allows() and add() let the owner count only what it
// lets through), and none of them moves the window. A window ends `window`
// after its first attempt and is then dropped. Over `max_bytes` the oldest
// windows go first (or, with keep_live, newcomers wait), so a crowd of
// addresses costs no more than that. Not thread-safe: its owner's lock
// guards it.
class AttemptWindows {
 public:
  explicit AttemptWindows(AttemptLimits limits = {}) : limits_(limits) {}
  AttemptWindows(const AttemptWindows&) = delete;
  AttemptWindows& operator=(const AttemptWindows&) = delete;
  AttemptWindows(AttemptWindows&&) = default;
  AttemptWindows& operator=(AttemptWindows&&) = default;

  // Counts one attempt from `address` at `now`; false when it is beyond the
  // limit of its window.
  bool note(const std::string& address, Clock::Instant now);

  // Whether one more attempt from `address` at `now` is within the limit of
  // its window; nothing is counted.
  bool allows(const std::string& address, Clock::Instant now);
  // How long until one more attempt from `address` is within the limit:
  // zero when it is now, else the rest of its window (with keep_live or
  // keep_at_limit and a full table, of the oldest window for an address
  // without one).
  Clock::Instant::duration wait(const std::string& address, Clock::Instant now);
  // Counts one attempt from `address` at `now`, within the limit or not.
  void add(const std::string& address, Clock::Instant now);
  // True the first time it is asked in `address`'s window (none counted yet
  // opens one), so a refusal is said once a window, not once an attempt.
  bool first_refusal(const std::string& address, Clock::Instant now);

  // The attempts counted in `address`'s window at `now` (0 without one).
  std::uint32_t count(const std::string& address, Clock::Instant now);
  std::size_t addresses() const { return windows_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Window;
  using Map = std::unordered_map<std::string, Window>;
  // Windows named by their map entries' keys (an entry stays where it is
  // while the map grows).
  using Order = std::list<const std::string*>;
  struct Window {
    Clock::Instant start;
    std::uint32_t count = 0;
    bool refusal_said = false;
    Order::iterator in_order;
    bool open = false;  // in open_ (an end iterator would not survive a move of the table)
    Order::iterator in_open;
  };
  static constexpr std::size_t kWindowOverhead = 96;
  static std::size_t cost(const std::string& address) { return 2 * address.size() + kWindowOverhead; }
  bool has_room(const std::string& address) const { return bytes_ + cost(address) <= limits_.max_bytes; }
  // Whether a window may go to make room for a newcomer.
  bool can_drop() const;
  void drop(Map::iterator it);
  // Makes room for `address`'s new window as the limits allow.
  void make_room(const std::string& address);
  void drop_ended(Clock::Instant now);
  void counted(Window& w);
  // `address`'s window, opened at `now` when it has none.
  Window& window(const std::string& address, Clock::Instant now);

  AttemptLimits limits_;
  Map windows_;
  // The windows in the order they opened, which is the order in which they
  // end: the clock is monotonic.
  Order order_;
  // With keep_at_limit, the windows still under their limit, in that order.
  Order open_;
  std::size_t bytes_ = 0;
};

}  // namespace lw::server
