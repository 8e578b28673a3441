// The host's verdicts on challenged viewers (its rejections, which the server
// audits), from the moment they are made until the server has them.
//
// A verdict goes out at once, on its viewer's connection. The server handles a
// host's texts in order, so the pong to a ping sent after a verdict says the
// server has it. When the connection ends before that pong, the verdict is
// owed: it goes again, as an owed verdict (protocol::HostOwed), over each
// later connection once it is registered, until a pong there says the server
// has it. The server audits a verdict once however often it comes, and takes
// an owed one only for a viewer it still awaits from before the drop.
//
// Only the agent's task uses it; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "protocol/messages.h"

namespace lw::host {

// Verdicts held at most, owed or on their way; past this the oldest goes.
inline constexpr std::size_t kOwedVerdictsKept = 256;

class VerdictLedger {
 public:
  // A verdict made on this connection, about to be sent on it.
  void hold(std::uint32_t sid, std::string reason);
  // A verdict that the connection which just ended never sent.
  void owe(std::uint32_t sid, std::string reason);
  // A verdict on `sid` made on this connection went out after `pings` pings
  // of it; nothing when none is held for `sid`.
  void sent(std::uint32_t sid, std::uint64_t pings);
  // The owed verdicts not sent on this connection yet, oldest first; they
  // count as sent after `pings` pings (the caller sends them all, or the
  // connection ends).
  std::vector<protocol::host_owed::Verdict> owed_to_send(std::uint64_t pings);
  // The server answered the first `pongs` pings of this connection: what went
  // out before the last of them is the server's.
  void answered(std::uint64_t pongs);
  // The connection ended: what it did not confirm is owed to the next one.
  void connection_ended();

 private:
  struct Entry {
    protocol::host_owed::Verdict verdict;
    bool owed = false;
    // Sent on this connection: the pong that says the server has it.
    std::optional<std::uint64_t> confirmed_by;
  };
  void add(Entry entry);

  std::deque<Entry> entries_;  // oldest first
};

}  // namespace lw::host
