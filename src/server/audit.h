// The audit journal audit.log: one compact JSON entry per line, and its
// reading. A full audit.log is moved aside to audit.log.1 (see AuditLog), so
// the journal is those two files.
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

// The longest line the reader takes; a longer one is passed over like any line
// that is not an entry. Lines of entries cut by `cut_peer_texts` stay well
// within it (about 2 KiB at most, even with every character escaped).
inline constexpr std::size_t kMaxAuditLineBytes = 4096;

// The entry with every text a peer chose cut on character boundaries: the host
// id and the address to 64 characters, the detail to 200 (a host's reason), and
// host_online's name and os to 64 and version to 32, as the known hosts keep them.
AuditEntry cut_peer_texts(const AuditEntry& e);

// The compact JSON of an entry, without a line end.
std::string format_audit_entry(const AuditEntry& e);
// Reads one line (compact or not, white space around allowed); none when it is
// not an entry.
std::optional<AuditEntry> parse_audit_entry(std::string_view line);

// Where a full `file` is moved: audit.log.1 beside audit.log.
std::filesystem::path older_audit_file(const std::filesystem::path& file);

// The entries of at most the last `limit` lines of the file and, before them,
// of its older file, newest first. Lines that are not entries (not UTF-8,
// torn, longer than kMaxAuditLineBytes, anything else) are skipped but count
// against the limit. A missing file gives no entries. The files are read from
// their ends, so memory holds the answer and one block, however long they are.
std::vector<AuditEntry> read_audit(const std::filesystem::path& file, std::size_t limit);

}  // namespace lw::server
