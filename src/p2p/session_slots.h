// How many direct sessions may run at once, and who makes room when all are
// taken. A session holds a lease on its slot; the slot comes back when the
// lease is released or destroyed, so every way a session can end (an error, a
// time-out, a dropped coroutine) gives it back.
//
// Anyone who knows a host's id can post offers that no check can tell from a
// viewer's, and open channels that then say nothing, so what has proved
// nothing makes room first:
// - a negotiation whose channel has not opened can be evicted, once its
//   answer has been out for the grace, by a new offer that finds every slot
//   taken (the one whose answer went out first goes first);
// - an open channel that has not proved the password counts as unproven, of
//   which only so many are held: a channel that opens while they are at their
//   cap takes the place of the one whose far end has been silent longest,
//   once that one had the grace, or is refused. A channel waits for its far
//   end from its open and from the server's challenge; while it waits for
//   the server (its connect gone, no challenge back yet) it is not evicted,
//   as a slow server or host is none of its far end's doing;
// - a session that proved the password is never evicted.
// An evicted lease's stop token is requested; its session ends at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace lw::p2p {

class SessionSlots;

struct SlotLimits {
  int sessions = 8;
  // Of the sessions, those whose channel opened and proved nothing yet.
  int unproven = 4;
  // How long a viewer has after our answer went out to open its channel, and
  // after its channel opened to sign in, before a newcomer may take its
  // place: on loopback either takes well under a second, over the internet
  // a round trip or three.
  std::chrono::milliseconds grace{2000};
};

class SlotLease {
 public:
  using Clock = std::chrono::steady_clock;

  SlotLease() = default;
  SlotLease(SlotLease&& other) noexcept;
  SlotLease& operator=(SlotLease&& other) noexcept;
  ~SlotLease() { release(); }

  bool held() const { return slots_ != nullptr; }
  // Gives the slot back now (later calls do nothing).
  void release();

  // The answer went out: the grace of the negotiation starts.
  void answered(Clock::time_point now);
  // The channel opened: unproven from now, its far end's turn. False when
  // the unproven are at their cap and none has had its grace: the channel may
  // ask again for the grace (those of a burst of viewers sign in meanwhile),
  // then it is to end.
  bool opened(Clock::time_point now);
  std::chrono::milliseconds grace() const;
  // The channel waits for the server (not evicted meanwhile), or again for
  // its far end, from `now`.
  void our_turn();
  void their_turn(Clock::time_point now);
  // The far end proved the password: never evicted.
  void proved();
  // Requested once the slot went to a newcomer.
  std::stop_token evicted() const;

 private:
  friend class SessionSlots;
  struct Entry;
  SlotLease(std::shared_ptr<SessionSlots> slots, std::shared_ptr<Entry> entry);
  std::shared_ptr<SessionSlots> slots_;
  std::shared_ptr<Entry> entry_;
};

class SessionSlots : public std::enable_shared_from_this<SessionSlots> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<SessionSlots> make(SlotLimits limits = {}) {
    return std::shared_ptr<SessionSlots>(new SessionSlots(limits));
  }

  // A lease for a new negotiation: a free slot, or the slot of the negotiation
  // evicted for it; nothing when neither is to be had.
  std::optional<SlotLease> try_take(Clock::time_point now);

  int in_use() const;
  const SlotLimits& limits() const { return limits_; }

 private:
  friend class SlotLease;
  enum class Stage { Negotiating, Unproven, Proven };
  explicit SessionSlots(SlotLimits limits) : limits_(limits) {}

  // Under mu_: of the entries of `stage` whose grace is over, the one waiting
  // for its far end longest, removed from the held ones; null when none.
  std::shared_ptr<SlotLease::Entry> evict_oldest(Stage stage, Clock::time_point now);
  void give_back(const std::shared_ptr<SlotLease::Entry>& entry);
  bool open(const std::shared_ptr<SlotLease::Entry>& entry, Clock::time_point now);
  void advance(const std::shared_ptr<SlotLease::Entry>& entry, Stage stage, Clock::time_point now);
  void wait(const std::shared_ptr<SlotLease::Entry>& entry, std::optional<Clock::time_point> since);

  const SlotLimits limits_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<SlotLease::Entry>> held_;
};

}  // namespace lw::p2p
