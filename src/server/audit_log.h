// The writer of audit.log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/result.h"
#include "core/save_report.h"
#include "platform/append_file.h"
#include "server/audit.h"

namespace lw::server {

// audit.log, open for appending for the whole run, and its writer: entries are
// queued and written in order by a thread of the log's own, so no event loop
// waits on the disk. A line lands whole or not at all. One that cannot be
// written waits, with what comes after it, and is tried again every
// SaveReport::kRetryInterval and with each new entry, until it lands; the log
// says once that writing fails and once that it works again.
class AuditLog {
 public:
  // The most that waits while audit.log cannot be written; entries beyond it
  // are dropped and counted. About five thousand entries.
  static constexpr std::size_t kMaxPendingBytes = std::size_t{1} << 20;

  static Result<std::unique_ptr<AuditLog>> open(const std::filesystem::path& file,
                                                std::size_t max_pending_bytes = kMaxPendingBytes);
  // Tries once more what waits, then ends the writer; what still cannot be
  // written is said lost.
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Queues one line; returns at once.
  void append(const AuditEntry& e);

  // Waits until what was appended before the call has been tried (written, or
  // kept for the next try), for at most `limit`. A reader calls it to see the
  // latest entries.
  void flush(std::chrono::milliseconds limit);

 private:
  AuditLog(platform::AppendFile file, bool line_open, std::size_t max_pending_bytes);
  void writer_loop();
  // Writes the waiting lines in order until one fails; called with mu_ held,
  // which it lets go while writing.
  void write_waiting(std::unique_lock<std::mutex>& lock);

  platform::AppendFile file_;     // only the writer thread touches it
  bool line_open_;                // the file ends inside a line: the next write starts with a line feed
  const std::size_t max_pending_bytes_;
  SaveReport report_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> waiting_;  // under mu_: lines not yet written, oldest first
  std::size_t waiting_bytes_ = 0;    // under mu_: their bytes, with those being written
  bool writing_ = false;             // under mu_: the writer took lines out of waiting_
  bool wanted_ = false;              // under mu_: new lines or a flush ask for a try now
  std::uint64_t tries_ = 0;          // under mu_: tries finished
  std::size_t dropped_ = 0;          // under mu_: entries dropped since writing last worked
  bool stopping_ = false;            // under mu_
  std::thread writer_;
};

}  // namespace lw::server
