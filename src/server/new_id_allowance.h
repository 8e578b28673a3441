// How many ids the server does not know yet it lets in, over the last minute
// at every moment (an id counts for a minute from when it came in, so the
// end of one minute lets nobody in twice as many):
//   - per client address (an IPv4 address, an IPv6 /64), and for IPv6 also
//     per /56 and per /48;
//   - on the whole server, `per_minute`, shared by source (an IPv4 /24, an
//     IPv6 /48): a source may hold the allowance divided by the number of
//     sources that asked within the last minute, so a few sources that ask
//     without pause leave the others their part, and a source alone on an
//     idle server may take all of it. A source that asked and was refused
//     counts in that division for a minute, so what frees up as the old ids
//     age goes to it rather than to those that hold their part already.
// Only ids let in are kept, each for a minute: the tables hold at most a
// minute of the server's new ids, and none forgets one that still counts. The
// sources that asked and hold none are kept for a minute, `askers` at most
// (the least recent go first).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"

namespace lw::server {

struct NewIdLimits {
  std::uint32_t per_address = 20;
  std::uint32_t per_56 = 40;
  std::uint32_t per_48 = 60;
  std::uint32_t per_minute = 100;
  std::size_t askers = 4096;
  std::chrono::seconds minute{60};
};

// How long until one more new id from an address may come in, for each kind
// of limit (zero: that one lets it in now).
struct NewIdWaits {
  Clock::Instant::duration network{};  // its address, its /56 or its /48
  Clock::Instant::duration server{};   // the server's allowance
  Clock::Instant::duration share{};    // its source's part of the server's allowance
};

// Not thread-safe: its owner's lock guards it.
class NewIdAllowance {
 public:
  explicit NewIdAllowance(NewIdLimits limits = {}) : limits_(limits) {}

  // Whether a new id from the client address `ip` may come in at `now`. Its
  // source counts as asking from now on, for a minute.
  NewIdWaits ask(const std::string& ip, Clock::Instant now);
  // Lets a new id from `ip` in at `now` (ask() found nothing to wait for).
  void take(const std::string& ip, Clock::Instant now);

  // What the tables hold now, in their own reckoning.
  std::size_t bytes() const;

 private:
  // The moments a key's ids came in, oldest first.
  class Times {
   public:
    std::size_t size() const { return at_.size() - first_; }
    Clock::Instant operator[](std::size_t i) const { return at_[first_ + i]; }
    void push(Clock::Instant t) { at_.push_back(t); }
    void pop();

   private:
    std::vector<Clock::Instant> at_;
    std::size_t first_ = 0;
  };
  struct Keys {
    std::array<std::string, 3> networks;  // address, /56, /48 (the last two empty for IPv4)
    std::string source;
  };
  struct Entry {
    Clock::Instant at;
    Keys keys;
  };
  struct Holder {
    Times taken;
    Clock::Instant last_ask;
  };
  using Askers = std::multimap<Clock::Instant, std::string>;

  static Keys keys_of(const std::string& ip);
  Clock::Instant::duration wait(const Times& held, std::size_t limit, Clock::Instant now) const;
  void expire(Clock::Instant now);
  void remember_asker(const std::string& source, Clock::Instant at);
  void forget_asker(const std::string& source);

  NewIdLimits limits_;
  std::deque<Entry> entries_;  // the ids let in within the last minute, oldest first
  std::unordered_map<std::string, Times> networks_[3];
  std::unordered_map<std::string, Holder> holders_;  // sources that hold some
  Askers askers_by_time_;                            // sources that asked and hold none
  std::unordered_map<std::string, Askers::iterator> askers_;
};

}  // namespace lw::server
