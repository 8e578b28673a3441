/*
 * Keeps verdicts in a bounded queue, each held for its connection or owed, with confirmed_by
 * naming the pong that shows the server has it.
 */
#include "host/verdict_ledger.h"

#include <utility>

namespace lw::host {

void VerdictLedger::add(Entry entry) {
  // At 256 entries the oldest goes first, owed or not.
  if (entries_.size() >= kOwedVerdictsKept) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

void VerdictLedger::hold(std::uint32_t sid, std::string reason) { add({{sid, std::move(reason)}, false, {}}); }

void VerdictLedger::owe(std::uint32_t sid, std::string reason) { add({{sid, std::move(reason)}, true, {}}); }

void VerdictLedger::sent(std::uint32_t sid, std::uint64_t pings) {
  // An owed verdict may bear the same number: it named a viewer of an
  // earlier connection.
  for (Entry& e : entries_) {
    if (!e.owed && !e.confirmed_by && e.verdict.sid == sid) {
      // The pong to the next ping confirms it: a verdict sent after 4 pings is confirmed by pong
      // 5.
      e.confirmed_by = pings + 1;
      return;
    }
  }
}

std::vector<protocol::host_owed::Verdict> VerdictLedger::owed_to_send(std::uint64_t pings) {
  std::vector<protocol::host_owed::Verdict> out;
  for (Entry& e : entries_) {
    if (!e.owed || e.confirmed_by) continue;
    e.confirmed_by = pings + 1;
    out.push_back(e.verdict);
  }
  return out;
}

void VerdictLedger::answered(std::uint64_t pongs) {
  std::erase_if(entries_, [pongs](const Entry& e) { return e.confirmed_by && *e.confirmed_by <= pongs; });
}

void VerdictLedger::connection_ended() {
  for (Entry& e : entries_) {
    // Each entry becomes owed and loses its confirmed_by, since pings count afresh on the next
    // connection.
    e.owed = true;
    e.confirmed_by.reset();
  }
}

}  // namespace lw::host
