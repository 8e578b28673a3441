// The table of every host that ever registered, and the text of hosts.json.
#pragma once

#include <cstdint>
#include <map>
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
  bool operator==(const KnownHost&) const = default;
};

using KnownHostTable = std::map<std::string, KnownHost>;

// The pretty-printed file text: "{}" when empty, otherwise two-space indents,
// members in declaration order, no line end after the final brace.
std::string format_known_hosts(const KnownHostTable& table);

// The same text built from its pieces: one host's member of the file (as
// format_known_host gives it) per id, in the ids' order. A writer that keeps
// the pieces formats again only the hosts that changed.
std::string format_known_host(const std::string& id, const KnownHost& host);
std::string join_known_hosts(const std::map<std::string, std::string>& pieces);

// Reads a hosts.json text. Anything that is not exactly one valid table (bad
// UTF-8, a missing or mistyped member, trailing text) gives an empty table.
KnownHostTable parse_known_hosts(std::string_view text);

}  // namespace lw::server
