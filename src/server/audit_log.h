// The writer of audit.log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/result.h"
#include "core/save_report.h"
#include "platform/append_file.h"
#include "server/audit.h"

namespace lw::server {

// The most that waits while audit.log cannot be written; entries beyond it are
// dropped and counted. About five thousand entries.
inline constexpr std::size_t kMaxAuditPendingBytes = std::size_t{1} << 20;
// The most audit.log holds before it is moved aside.
inline constexpr std::uint64_t kMaxAuditFileBytes = std::uint64_t{64} << 20;

struct AuditLogLimits {
  std::size_t pending_bytes = kMaxAuditPendingBytes;
  std::uint64_t file_bytes = kMaxAuditFileBytes;
};

// audit.log, open for appending for the whole run, and its writer: entries are
// queued and written in order by a thread of the log's own, so no event loop
// waits on the disk. Every text a peer chose is cut first (cut_peer_texts), so
// a line stays short. A line lands whole or not at all. A line that would take
// audit.log past its limit first moves it to audit.log.1 (replacing the older
// one) and starts a new audit.log, so the journal holds at most twice the
// limit and a line never straddles the two. A line that cannot be written (or
// a move that fails) waits, with what comes after it, and is tried again every
// SaveReport::kRetryInterval and with each new entry, until it lands; the log
// says once that writing fails and once that it works again.
class AuditLog {
 public:
  static Result<std::unique_ptr<AuditLog>> open(const std::filesystem::path& file, AuditLogLimits limits = {});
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
  AuditLog(std::filesystem::path path, platform::AppendFile file, bool line_open, AuditLogLimits limits);
  void writer_loop();
  // Writes the waiting lines in order until one fails; called with mu_ held,
  // which it lets go while writing.
  void write_waiting(std::unique_lock<std::mutex>& lock);
  // Writes one line, first moving a full audit.log aside.
  Result<void> write_line(const std::string& line);
  // Opens audit.log again after a move.
  Result<void> reopen();

  const std::filesystem::path path_;
  // Only the writer thread touches these two.
  std::optional<platform::AppendFile> file_;  // none after a move whose new audit.log could not be opened
  bool line_open_;                            // the file ends inside a line: the next write starts with a line feed
  const AuditLogLimits limits_;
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
