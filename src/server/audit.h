// The append-only audit journal audit.log: one compact JSON entry per line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lw::server {

struct AuditEntry {
  std::uint64_t ts = 0;
  std::string event;
  std::optional<std::string> host_id;
  std::optional<std::uint32_t> sid;
  std::string ip;
  std::string detail;
  bool operator==(const AuditEntry&) const = default;
};

// The compact JSON of an entry, without a line end.
std::string format_audit_entry(const AuditEntry& e);
// Reads one line (compact or not, white space around allowed); none when it is
// not an entry.
std::optional<AuditEntry> parse_audit_entry(std::string_view line);

// audit.log, open for appending for the whole run.
class AuditLog {
 public:
  static Result<std::unique_ptr<AuditLog>> open(const std::filesystem::path& file);
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Writes one line; a write error loses the entry without telling the caller.
  void append(const AuditEntry& e);

 private:
  explicit AuditLog(std::FILE* f) : file_(f) {}
  std::mutex mu_;
  std::FILE* file_;
};

// The entries of at most the last `limit` lines of the file, newest first. Lines
// that do not parse are skipped but count against the limit; reading stops at
// the first line that is not valid UTF-8. A missing file gives no entries.
std::vector<AuditEntry> read_audit(const std::filesystem::path& file, std::size_t limit);

}  // namespace lw::server
