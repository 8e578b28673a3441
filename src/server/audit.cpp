#include "server/audit.h"

#include <algorithm>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/utf8.h"

namespace lw::server {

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

std::vector<AuditEntry> read_audit(const std::filesystem::path& file, std::size_t limit) {
  std::ifstream in(file, std::ios::binary);
  if (!in || limit == 0) return {};
  // Only the last `limit` lines can be answered, so only they are kept: the
  // file is read once from the start through a ring of `limit` lines, and
  // memory stays within the answer however long the log has grown.
  std::vector<std::string> ring(std::min<std::size_t>(limit, 1024));
  std::size_t count = 0;  // lines read so far
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line that is not UTF-8 (one cut inside a character, say) is no entry,
    // but takes its place like any other line that does not parse.
    if (!utf8::is_valid(line)) line.clear();
    if (count < limit && count == ring.size()) ring.resize(std::min(limit, ring.size() * 2));
    std::swap(ring[count % ring.size()], line);
    ++count;
  }
  std::vector<AuditEntry> out;
  std::size_t taken = std::min(count, limit);
  for (std::size_t i = 0; i < taken; ++i) {
    if (auto e = parse_audit_entry(ring[(count - 1 - i) % ring.size()])) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace lw::server
