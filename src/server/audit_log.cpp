#include "server/audit_log.h"

#include <utility>

#include "core/log.h"
#include "platform/thread_name.h"

namespace lw::server {

namespace {
std::shared_ptr<spdlog::logger> log() { return lw::logger("ostrane_server"); }

// A line cut short by a kill in the middle of an append is ended before the
// next entry, so that entry stands whole on a line of its own.
bool ends_inside_a_line(const platform::AppendFile& f) {
  auto last = f.last_byte();
  return last && *last && **last != '\n';
}

}  // namespace

Result<std::unique_ptr<AuditLog>> AuditLog::open(const std::filesystem::path& file, AuditLogLimits limits) {
  // Addresses and host names are nobody else's business: 0600, as every file of the server.
  LW_TRY_ASSIGN(auto f, platform::AppendFile::open(file));
  const bool line_open = ends_inside_a_line(f);
  return std::unique_ptr<AuditLog>(new AuditLog(file, std::move(f), line_open, limits));
}

AuditLog::AuditLog(std::filesystem::path path, platform::AppendFile file, bool line_open, AuditLogLimits limits)
    : path_(std::move(path)),
      file_(std::move(file)),
      line_open_(line_open),
      limits_(limits),
      report_(log(), "audit.log"),
      writer_([this] { writer_loop(); }) {}

AuditLog::~AuditLog() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  writer_.join();
}

void AuditLog::append(const AuditEntry& e) {
  std::string line = format_audit_entry(cut_peer_texts(e));
  line.push_back('\n');
  {
    std::lock_guard lock(mu_);
    if (waiting_bytes_ + line.size() > limits_.pending_bytes) {
      if (dropped_++ == 0) {
        log()->error("audit.log: {} bytes of entries wait to be written, as many as may; newer entries are dropped "
                     "until it can be",
                     waiting_bytes_);
      }
      return;
    }
    waiting_bytes_ += line.size();
    waiting_.push_back(std::move(line));
    wanted_ = true;
  }
  cv_.notify_all();
}

void AuditLog::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (waiting_.empty() && !writing_) return;
  // A try under way may have begun before the latest lines came: the one
  // after it takes them.
  const std::uint64_t until = tries_ + (writing_ && !waiting_.empty() ? 2 : 1);
  wanted_ = true;
  cv_.notify_all();
  cv_.wait_for(lock, limit, [&] { return tries_ >= until || stopping_; });
}

void AuditLog::writer_loop() {
  platform::set_current_thread_name("ostrane-audit");
  std::unique_lock lock(mu_);
  for (;;) {
    auto woken = [&] { return wanted_ || stopping_; };
    // Lines that failed are tried again after a while, new ones at once.
    if (waiting_.empty()) {
      cv_.wait(lock, woken);
    } else {
      cv_.wait_for(lock, SaveReport::kRetryInterval, woken);
    }
    // A stop asked for before this try makes it the last one.
    const bool last = stopping_;
    wanted_ = false;
    if (!waiting_.empty()) write_waiting(lock);
    ++tries_;
    cv_.notify_all();
    if (last) break;
  }
  if (!waiting_.empty() || dropped_ > 0) {
    log()->error("audit.log: {} entries could not be written and are lost", waiting_.size() + dropped_);
  }
}

void AuditLog::write_waiting(std::unique_lock<std::mutex>& lock) {
  std::deque<std::string> lines;
  lines.swap(waiting_);
  writing_ = true;
  lock.unlock();
  // Line by line, so that a disk with room for a few lines takes them.
  Result<void> written;
  std::size_t landed = 0, landed_bytes = 0;
  for (; landed < lines.size(); ++landed) {
    written = write_line(lines[landed]);
    if (!written) break;
    landed_bytes += lines[landed].size();
  }
  if (!written) report_.failed(written.error());
  lock.lock();
  writing_ = false;
  waiting_bytes_ -= landed_bytes;
  if (landed < lines.size()) {
    // What came meanwhile goes after what is kept.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(landed));
    for (auto& l : waiting_) lines.push_back(std::move(l));
    waiting_.swap(lines);
    return;
  }
  report_.succeeded();
  if (dropped_ > 0) {
    log()->error("audit.log: {} entries were dropped while too many waited to be written", dropped_);
    dropped_ = 0;
  }
}

Result<void> AuditLog::write_line(const std::string& line) {
  if (!file_) LW_TRY(reopen());
  LW_TRY_ASSIGN(const std::uint64_t size, file_->size());
  const std::uint64_t bytes = line.size() + (line_open_ ? 1 : 0);
  // An empty file takes any line: the limit is never lower than one line.
  if (size > 0 && size + bytes > limits_.file_bytes) {
    std::error_code ec;
    std::filesystem::rename(path_, older_audit_file(path_), ec);
    // A file removed by hand is already out of the way.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fail("cannot move it to " + older_audit_file(path_).filename().string() + ": " + ec.message());
    }
    file_.reset();
    LW_TRY(reopen());
  }
  auto written = line_open_ ? file_->append("\n" + line) : file_->append(line);
  if (!written) {
    // The cut back to the append's start may have failed too: see where the file ends now.
    if (auto last = file_->last_byte()) line_open_ = *last && **last != '\n';
    return written;
  }
  line_open_ = false;
  return {};
}

Result<void> AuditLog::reopen() {
  LW_TRY_ASSIGN(auto f, platform::AppendFile::open(path_));
  line_open_ = ends_inside_a_line(f);
  file_.emplace(std::move(f));
  return {};
}

}  // namespace lw::server
