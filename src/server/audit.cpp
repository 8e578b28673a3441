#include "server/audit.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/utf8.h"

namespace lw::server {

namespace {

// Bounds in characters: the line's bound does not rest on callers. A detail
// holds at most a host's reason, or its name, os and version as the known
// hosts keep them (165 characters with the marks between them).
constexpr std::size_t kEventChars = 32;
constexpr std::size_t kHostIdChars = 64;
constexpr std::size_t kIpChars = 64;
constexpr std::size_t kDetailChars = 200;

}  // namespace

AuditEntry cut_peer_texts(const AuditEntry& e) {
  AuditEntry out;
  out.ts = e.ts;
  out.event = utf8::truncate_chars(e.event, kEventChars);
  if (e.host_id) out.host_id = utf8::truncate_chars(*e.host_id, kHostIdChars);
  out.sid = e.sid;
  out.ip = utf8::truncate_chars(e.ip, kIpChars);
  out.detail = utf8::truncate_chars(e.detail, kDetailChars);
  return out;
}

std::string format_audit_entry(const AuditEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ts"] = e.ts;
  j["event"] = e.event;
  j["host_id"] = e.host_id ? nlohmann::ordered_json(*e.host_id) : nlohmann::ordered_json(nullptr);
  j["sid"] = e.sid ? nlohmann::ordered_json(*e.sid) : nlohmann::ordered_json(nullptr);
  j["ip"] = e.ip;
  j["detail"] = e.detail;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<AuditEntry> parse_audit_entry(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  AuditEntry e;
  auto ts = j.find("ts");
  if (ts == j.end() || !ts->is_number_unsigned()) return std::nullopt;
  e.ts = ts->get<std::uint64_t>();
  for (auto [key, out] : {std::pair{"event", &e.event}, {"ip", &e.ip}, {"detail", &e.detail}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (auto it = j.find("host_id"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    e.host_id = it->get<std::string>();
  }
  if (auto it = j.find("sid"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    e.sid = it->get<std::uint32_t>();
  }
  return e;
}

}  // namespace lw::server
