// The known hosts behind their lock, and the writer of hosts.json.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/save_report.h"
#include "server/known_hosts.h"

namespace lw::server {

struct KnownHostPace {
  std::chrono::milliseconds min_interval{1000};     // between the starts of two writes
  std::chrono::milliseconds refresh_delay{30'000};  // the longest refreshed details wait
};

// The table behind its lock, and the writer of hosts.json. The file is
// written whole, by a background thread, and at most once per min_interval
// (see KnownHostPace) however often it is asked, so a burst of changes costs
// one write. Callers say which host changed; the writer copies only those
// entries under the lock and formats them outside it, keeping the text of
// every other host from earlier saves, so the lock is never held across the
// formatting or the file work of a large table.
//
// Two kinds of change:
//   - one that must be on disk before it is acknowledged (a new id, an
//     administrator's note): written as soon as the pace allows, with a
//     ticket to wait for (flush(), or when_tried() from an event loop);
//   - a registration's refreshed details of a known host (name, os, version,
//     last address, last seen): written with the next save, and within
//     refresh_delay; losing them to a crash loses only what the host sends
//     again when it comes back.
// A save that fails is said once and tried again every
// SaveReport::kRetryInterval, and with the next request, until one lands; the
// table in memory stays authoritative meanwhile.
class KnownHostStore {
 public:
  using Pace = KnownHostPace;

  KnownHostStore(std::filesystem::path file, KnownHostTable initial, Pace pace = {});
  // Tries once more to write what has not landed, then ends the writer.
  ~KnownHostStore();
  KnownHostStore(const KnownHostStore&) = delete;
  KnownHostStore& operator=(const KnownHostStore&) = delete;

  // The table's lock; hold it while reading or changing table(), and report
  // each change with one of the calls below before letting it go.
  std::mutex& mutex() { return mu_; }
  KnownHostTable& table() { return table_; }

  // Asks for a save of `id`'s entry as it stands now (or of its removal);
  // call with mutex() held. Returns a ticket for flush() and when_tried().
  std::uint64_t request_save_locked(const std::string& id);
  // The same for changes anywhere in the table: every entry is copied and
  // formatted again.
  std::uint64_t request_save_locked();
  // `id`'s refreshed details (see above); call with mutex() held.
  void refresh_locked(const std::string& id);

  // Waits until the save of `ticket` (or a later one) has been tried, whether
  // it landed or waits for its next try. Call without mutex() held.
  void flush(std::uint64_t ticket);
  // Tries now, without waiting for the pace, to write every change not yet
  // on disk (one that failed before too) and waits for that try.
  void flush_all();
  // Calls `tried` once the save of `ticket` has been tried: from the writer's
  // thread, or at once from the caller's when it has been already or waits
  // are closed. `tried` must neither block nor call into the store (it posts
  // to its event loop).
  void when_tried(std::uint64_t ticket, std::function<void()> tried);
  // For a stop, before the event loops that wait go: tries every change now,
  // calls every waiting `tried`, and answers later when_tried() at once.
  void close_waits();

 private:
  void saver_loop();
  // Under save_mu_: when the next write is due, or none when nothing waits.
  std::optional<std::chrono::steady_clock::time_point> next_try() const;
  // Under save_mu_: calls the waits the tries up to done_ answer.
  void answer_waits();

  std::filesystem::path file_;
  Pace pace_;
  std::mutex mu_;
  KnownHostTable table_;
  std::set<std::string> changed_;  // under mu_: ids changed since the last copy
  bool all_changed_ = false;       // under mu_
  SaveReport report_;

  std::mutex save_mu_;
  std::condition_variable save_cv_;
  std::uint64_t requested_ = 0;  // under save_mu_
  std::uint64_t done_ = 0;       // under save_mu_: the last ticket tried
  bool behind_ = false;          // under save_mu_: the last try failed, so the file lags the table
  bool refresh_waits_ = false;   // under save_mu_: refreshed details not yet copied
  std::chrono::steady_clock::time_point refresh_since_;  // under save_mu_
  bool now_ = false;             // under save_mu_: flush_all wants a try without the pace
  std::optional<std::chrono::steady_clock::time_point> last_try_;  // under save_mu_
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waits_;  // under save_mu_
  bool waits_closed_ = false;    // under save_mu_
  bool stopping_ = false;        // under save_mu_

  // The writer's own: each host's piece of the file as last copied.
  std::map<std::string, std::string> pieces_;
  std::thread saver_;
};

}  // namespace lw::server
