// The audit journal audit.log: one compact JSON entry per line, and its reading.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The entries of at most the last `limit` lines of the file, newest first. Lines
// that are not entries (not UTF-8, torn, anything else) are skipped but count
// against the limit. A missing file gives no entries.
std::vector<AuditEntry> read_audit(const std::filesystem::path& file, std::size_t limit);

}  // namespace lw::server
