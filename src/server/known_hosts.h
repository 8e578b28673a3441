// The table of the hosts the server keeps, and the text of hosts.json.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lw::server {

struct KnownHost {
  std::string key_hash;  // SHA-256 of the device key, 64 lower-case hex digits
  std::string name;
  std::string os;
  std::string version;
  std::string last_ip;
  std::uint64_t last_seen = 0;  // Unix seconds
  std::string note;
  // When and from where the id first registered. None for an id kept from a
  // version that did not write it down: one kept that long proved itself.
  std::optional<std::uint64_t> first_seen;  // Unix seconds
  std::string first_ip;
  bool operator==(const KnownHost&) const = default;
};

using KnownHostTable = std::map<std::string, KnownHost>;

// The pretty-printed file text: "{}" when empty, otherwise two-space indents,
// members in declaration order, no line end after the final brace. first_seen
// and first_ip follow the note, each only when it has a value.
std::string format_known_hosts(const KnownHostTable& table);

// The same text built from its pieces: one host's member of the file (as
// format_known_host gives it) per id, in the ids' order. A writer that keeps
// the pieces formats again only the hosts that changed.
std::string format_known_host(const std::string& id, const KnownHost& host);
std::string join_known_hosts(const std::map<std::string, std::string>& pieces);

// Reads a hosts.json text. Anything that is not exactly one valid table (bad
// UTF-8, a missing or mistyped member, trailing text) gives an empty table.
// note, first_seen and first_ip may be missing (a file of an older version).
KnownHostTable parse_known_hosts(std::string_view text);

}  // namespace lw::server
