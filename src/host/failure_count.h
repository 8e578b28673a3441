// The host's wrong passwords of the last five minutes, over every way in.
// Every guess is held against the limit and counted in one step, before it
// is answered (as a card counts a PIN try before it checks the PIN), so that
// guesses by two ways at once cannot both pass the last free try: the host's
// end of a direct channel counts an exchange before its answer goes out, and
// the admission counts a relayed proof before it judges it, each under its
// challenge's nonce. A relayed proof found right is taken back at once. An
// exchange's count is taken back once the window's confirmation checks out,
// unless a second factor is still to be checked: then the count stands for
// that check too, and goes only once the host has judged the code right. The
// agent's task and the direct path's sessions share it, so it keeps a lock of
// its own; nothing waits under it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace lw::host {

inline constexpr std::chrono::seconds kFailureWindow{300};
inline constexpr std::size_t kFailureLimit = 8;

class FailureCount {
 public:
  using Instant = lw::Clock::Instant;

  // What became of an exchange counted ahead under a challenge.
  enum class Ahead {
    None,          // none was
    Standing,      // counted, and never confirmed
    AwaitingCode,  // counted; its proofs still to be judged (a relayed proof, or the
                   // second factor after a confirmed exchange)
    TakenBack,     // the window's confirmation checked out, and no code was to follow
    Refused,       // none was counted: the failures stood at the limit
  };

  // The failures that stand within the window at `now`.
  std::size_t recent(Instant now);
  // A proof that failed.
  void count(Instant now);
  // Counts the exchange under `nonce` before it is answered; false, and
  // nothing counted, while the failures stand at the limit (the refusal is
  // noted, so that the challenge's end can tell it).
  bool count_ahead(std::string_view nonce, Instant now);
  // Counts the relayed proof under `nonce` before it is judged: settle()
  // takes it back once it is found right. False, and nothing counted, while
  // the failures stand at the limit.
  bool count_to_judge(std::string_view nonce, Instant now);
  // The window's confirmation of the exchange under `nonce` checked out and no
  // second factor follows: the count goes.
  void take_back(std::string_view nonce);
  // The window's confirmation checked out, and a second factor is to be
  // checked: the count stands for that check until settle() hears it passed.
  void await_code(std::string_view nonce);
  // What became of an exchange under `nonce` so far; nothing changes.
  Ahead ahead_of(std::string_view nonce);
  // The challenge of `nonce` is over (its auth came, or its viewer left):
  // what became of an exchange counted ahead under it. A standing one stays
  // counted as an ordinary failure, and so does one awaiting its code unless
  // `passed` (its proofs were judged right); none is looked up again.
  Ahead settle(std::string_view nonce, bool passed = false);

 private:
  struct Entry {
    Instant at;
    std::string nonce;  // empty: an ordinary failure
    bool counted = true;
    bool awaiting_code = false;
  };
  // Refusals kept for their challenges' ends; past this the oldest goes (its
  // end is then judged as any auth at the limit is).
  static constexpr std::size_t kRefusalsKept = 256;
  // Under mu_: forgets what left the window, and counts what stands.
  std::size_t standing(Instant now);

  std::mutex mu_;
  std::deque<Entry> entries_;  // oldest first
  std::deque<std::string> refused_;  // nonces refused at the limit, oldest first
};

using SharedFailureCount = std::shared_ptr<FailureCount>;

}  // namespace lw::host
