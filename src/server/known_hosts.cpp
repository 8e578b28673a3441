/*
 * Converts the host table to and from the hosts.json text. Writing builds each host's member as a
 * string piece in a fixed field order and indent, and join_known_hosts joins the pieces in id
 * order, so a caller that keeps earlier pieces formats again only the hosts that changed. Reading
 * accepts only a whole valid object of valid entries, and any flaw gives an empty table.
 */
#include "server/known_hosts.h"

#include <nlohmann/json.hpp>

#include "core/utf8.h"

namespace lw::server {

namespace {

using ojson = nlohmann::ordered_json;

// A missing key is accepted only when optional, and `out` keeps its value; a key present but not a
// string fails.
bool read_string(const nlohmann::json& obj, const char* key, std::string& out, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// Written field by field rather than through a JSON tree: a large table is
// saved often, and the text is all that is needed.
std::string format_known_host(const std::string& id, const KnownHost& h) {
  // Escapes through the JSON library without ASCII escaping; invalid UTF-8 bytes become U+FFFD
  // instead of raising an exception.
  auto quoted = [](const std::string& s) { return ojson(s).dump(-1, ' ', false, ojson::error_handler_t::replace); };
  std::string out = "  " + quoted(id) + ": {\n";
  out += "    \"key_hash\": " + quoted(h.key_hash) + ",\n";
  out += "    \"name\": " + quoted(h.name) + ",\n";
  out += "    \"os\": " + quoted(h.os) + ",\n";
  out += "    \"version\": " + quoted(h.version) + ",\n";
  out += "    \"last_ip\": " + quoted(h.last_ip) + ",\n";
  out += "    \"last_seen\": " + std::to_string(h.last_seen) + ",\n";
  out += "    \"note\": " + quoted(h.note);
  if (h.first_seen) out += ",\n    \"first_seen\": " + std::to_string(*h.first_seen);
  if (!h.first_ip.empty()) out += ",\n    \"first_ip\": " + quoted(h.first_ip);
  out += "\n  }";
  return out;
}

std::string join_known_hosts(const std::map<std::string, std::string>& pieces) {
  if (pieces.empty()) return "{}";
  // Four bytes for the opening and closing lines plus two per piece for separators: three pieces
  // of 100 bytes reserve 310 bytes and use 308.
  std::size_t size = 4;
  for (const auto& [id, piece] : pieces) size += piece.size() + 2;
  std::string out;
  out.reserve(size);
  out += "{\n";
  bool first = true;
  for (const auto& [id, piece] : pieces) {
    if (!first) out += ",\n";
    first = false;
    out += piece;
  }
  out += "\n}";
  return out;
}

std::string format_known_hosts(const KnownHostTable& table) {
  std::map<std::string, std::string> pieces;
  for (const auto& [id, h] : table) pieces.emplace(id, format_known_host(id, h));
  return join_known_hosts(pieces);
}

KnownHostTable parse_known_hosts(std::string_view text) {
  if (!utf8::is_valid(text)) return {};
  // A parse error, trailing text included, gives a discarded value instead of an exception.
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return {};
  KnownHostTable table;
  for (const auto& [id, value] : j.items()) {
    // One bad entry rejects the whole file, not just that host.
    if (!value.is_object()) return {};
    KnownHost h;
    if (!read_string(value, "key_hash", h.key_hash, true) || !read_string(value, "name", h.name, true) ||
        !read_string(value, "os", h.os, true) || !read_string(value, "version", h.version, true) ||
        !read_string(value, "last_ip", h.last_ip, true) || !read_string(value, "note", h.note, false)) {
      return {};
    }
    auto seen = value.find("last_seen");
    // Only unsigned integers pass, so a negative, fractional or quoted last_seen rejects the file.
    if (seen == value.end() || !seen->is_number_unsigned()) return {};
    h.last_seen = seen->get<std::uint64_t>();
    if (auto first = value.find("first_seen"); first != value.end()) {
      if (!first->is_number_unsigned()) return {};
      h.first_seen = first->get<std::uint64_t>();
    }
    if (!read_string(value, "first_ip", h.first_ip, false)) return {};
    table[id] = std::move(h);
  }
  return table;
}

}  // namespace lw::server
