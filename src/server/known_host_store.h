// The known hosts behind their lock, and the writer of hosts.json.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/save_report.h"
#include "server/known_hosts.h"

namespace lw::server {

// The table behind its lock, and the writer of hosts.json. A save request made
// under the lock is written soon after by a background thread, always with the
// latest table, so a burst of registrations costs one write and the lock is
// never held across file work. A save that fails is said once and tried again
// every SaveReport::kRetryInterval, and with the next request, until one lands;
// the table in memory stays authoritative meanwhile.
class KnownHostStore {
 public:
  KnownHostStore(std::filesystem::path file, KnownHostTable initial);
  // Tries once more to write what has not landed, then ends the writer.
  ~KnownHostStore();
  KnownHostStore(const KnownHostStore&) = delete;
  KnownHostStore& operator=(const KnownHostStore&) = delete;

  // The table's lock; hold it while reading or changing table().
  std::mutex& mutex() { return mu_; }
  KnownHostTable& table() { return table_; }

  // Asks for a save of the table as it stands; call with mutex() held. Returns
  // a ticket for flush().
  std::uint64_t request_save_locked();
  // Waits until the save of `ticket` (or a later one) has been tried, whether
  // it landed or waits for its next try. Call without mutex() held.
  void flush(std::uint64_t ticket);
  // Tries now to write every change not yet on disk (one that failed before
  // too) and waits for that try.
  void flush_all();

 private:
  void saver_loop();

  std::filesystem::path file_;
  std::mutex mu_;
  KnownHostTable table_;
  SaveReport report_;

  std::mutex save_mu_;
  std::condition_variable save_cv_;
  std::uint64_t requested_ = 0;  // under save_mu_
  std::uint64_t done_ = 0;       // under save_mu_: the last ticket tried
  bool behind_ = false;          // under save_mu_: the last try failed, so the file lags the table
  bool stopping_ = false;        // under save_mu_
  std::thread saver_;
};

}  // namespace lw::server
