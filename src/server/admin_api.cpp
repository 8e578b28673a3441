#include "server/admin_api.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "core/utf8.h"
#include "protocol/codec.h"
#include "server/registry.h"

namespace lw::server {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::size_t kDefaultAuditLimit = 300;
constexpr std::size_t kMaxAuditLimit = 5000;
constexpr std::size_t kMaxNoteChars = 200;
// The longest an audit read waits for the entries appended before it.
constexpr std::chrono::seconds kAuditFlushLimit{2};

HttpAnswer status_only(unsigned status) { return HttpAnswer{status, "", ""}; }
HttpAnswer text(unsigned status, std::string body) {
  return HttpAnswer{status, "text/plain; charset=utf-8", std::move(body)};
}
HttpAnswer json(const ojson& j) {
  return HttpAnswer{200, "application/json", j.dump(-1, ' ', false, ojson::error_handler_t::replace)};
}

// An optional "+", then one or more ASCII digits and nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool is_json_content_type(std::string_view ct) {
  ct = ct.substr(0, ct.find(';'));
  std::string t;
  for (char c : ct) {
    if (c != ' ' && c != '\t') t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (!t.starts_with("application/")) return false;
  std::string_view sub = std::string_view(t).substr(12);
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

// The note of a body {"note": "..."}; the status of the refusal otherwise.
struct NoteParse {
  unsigned refusal = 0;
  std::string note;
};
NoteParse parse_note_body(std::optional<std::string_view> content_type, std::string_view body) {
  if (!content_type || !is_json_content_type(*content_type)) return {415, {}};
  int note_keys = 0;
  auto count_note = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    if (depth == 1 && ev == nlohmann::json::parse_event_t::key && parsed == "note") ++note_keys;
    return true;
  };
  auto j = nlohmann::json::parse(body, count_note, /*allow_exceptions=*/false);
  if (j.is_discarded()) return {400, {}};
  if (!j.is_object() || note_keys != 1) return {422, {}};
  auto it = j.find("note");
  if (it == j.end() || !it->is_string()) return {422, {}};
  return {0, it->get<std::string>()};
}

ojson to_json(const HostView& h) {
  ojson j = ojson::object();
  j["id"] = h.id;
  j["name"] = h.name;
  j["os"] = h.os;
  j["version"] = h.version;
  j["online"] = h.online;
  j["last_ip"] = h.last_ip;
  j["last_seen"] = h.last_seen;
  j["sessions"] = h.sessions;
  j["note"] = h.note;
  return j;
}

ojson to_json(const SessionView& s) {
  ojson j = ojson::object();
  j["sid"] = s.sid;
  j["host_id"] = s.host_id;
  j["viewer_ip"] = s.viewer_ip;
  j["active"] = s.active;
  j["started"] = s.started;
  return j;
}

ojson to_json(const AuditEntry& e) { return ojson::parse(format_audit_entry(e)); }

}  // namespace

bool check_admin_token(const RendezvousState& state, std::optional<std::string_view> authorization,
                       const std::map<std::string, std::string>& query) {
  std::optional<std::string_view> token;
  if (authorization) {
    std::string_view v = *authorization;
    bool visible = std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
    if (visible && v.starts_with("Bearer ")) token = v.substr(7);
  }
  if (!token) {
    auto it = query.find("token");
    token = it != query.end() ? std::string_view(it->second) : std::string_view();
  }
  const std::string& expected = state.admin_token;
  if (token->size() != expected.size()) return false;
  return CRYPTO_memcmp(token->data(), expected.data(), expected.size()) == 0;
}

std::size_t parse_audit_limit(const std::map<std::string, std::string>& query) {
  auto it = query.find("limit");
  if (it == query.end()) return kDefaultAuditLimit;
  auto n = parse_unsigned(it->second, std::numeric_limits<std::uint64_t>::max());
  if (!n) return kDefaultAuditLimit;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMaxAuditLimit));
}

std::vector<HostView> list_hosts(RendezvousState& state) {
  std::vector<HostView> out;
  std::lock_guard live_lock(state.live_mu);
  std::lock_guard known_lock(state.known->mutex());
  const auto& live = state.live;
  for (const auto& [id, k] : state.known->table()) {
    HostView v{id, k.name, k.os, k.version, false, k.last_ip, k.last_seen, 0, k.note};
    if (auto h = live.online_hosts.find(id); h != live.online_hosts.end()) {
      v.online = true;
      v.last_seen = state.now_unix();
      for (auto sid : h->second.sids) {
        auto s = live.sessions.find(sid);
        if (s != live.sessions.end() && s->second.active) ++v.sessions;
      }
    }
    out.push_back(std::move(v));
  }
  std::stable_sort(out.begin(), out.end(), [](const HostView& a, const HostView& b) {
    if (a.online != b.online) return a.online;
    return a.last_seen > b.last_seen;
  });
  return out;
}

std::vector<SessionView> list_sessions(RendezvousState& state) {
  std::vector<SessionView> out;
  {
    std::lock_guard lock(state.live_mu);
    for (const auto& [sid, s] : state.live.sessions) out.push_back({sid, s.host_id, s.viewer_ip, s.active, s.started});
  }
  std::stable_sort(out.begin(), out.end(), [](const SessionView& a, const SessionView& b) { return a.started > b.started; });
  return out;
}

bool set_host_note(RendezvousState& state, const std::string& id, std::string_view note) {
  auto& known = *state.known;
  std::uint64_t ticket;
  {
    std::lock_guard lock(known.mutex());
    auto it = known.table().find(id);
    if (it == known.table().end()) return false;
    it->second.note = utf8::truncate_chars(note, kMaxNoteChars);
    ticket = known.request_save_locked(id);
  }
  // The change is on disk (or its write has failed) before the caller answers.
  known.flush(ticket);
  return true;
}

bool kick_session(RendezvousState& state, std::uint32_t sid) {
  auto s = remove_session(state, sid, std::nullopt);
  if (!s) return false;
  namespace p = protocol;
  s->sender.send(WsItem::text(p::encode(p::ServerToViewer{p::server_to_viewer::Closed{"Disconnected by administrator"}})));
  s->sender.send(WsItem::close());
  if (auto host = host_sender(state, s->host_id)) {
    host->send(WsItem::text(p::encode(p::ServerToHost{p::server_to_host::ViewerLeft{sid}})));
  }
  append_audit(state, "session_kicked", s->host_id, sid, s->viewer_ip, "by admin");
  return true;
}

HttpAnswer handle_admin_request(RendezvousState& state, Route route, const AdminRequest& req) {
  // Malformed path parameters and bodies are refused before the token is looked at.
  std::uint32_t sid = 0;
  std::string host_id;
  std::string note;
  if (route == Route::ApiKick) {
    auto seg = decode_path_segment(req.param);
    auto n = seg ? parse_unsigned(*seg, std::numeric_limits<std::uint32_t>::max()) : std::nullopt;
    if (!n) return text(400, "Invalid URL: cannot parse the session number");
    sid = static_cast<std::uint32_t>(*n);
  } else if (route == Route::ApiNote) {
    auto seg = decode_path_segment(req.param);
    if (!seg) return text(400, "Invalid URL: the host id is not valid UTF-8");
    host_id = std::move(*seg);
    auto parsed = parse_note_body(req.content_type, req.body);
    switch (parsed.refusal) {
      case 0: break;
      case 415: return text(415, "Expected request with `Content-Type: application/json`");
      case 400: return text(400, "Failed to parse the request body as JSON");
      default: return text(422, "The request body needs a text member `note`");
    }
    note = std::move(parsed.note);
  }

  if (!check_admin_token(state, req.authorization, req.query)) return text(401, "invalid admin token");

  switch (route) {
    case Route::ApiHosts: {
      ojson arr = ojson::array();
      for (const auto& h : list_hosts(state)) arr.push_back(to_json(h));
      return json(arr);
    }
    case Route::ApiSessions: {
      ojson arr = ojson::array();
      for (const auto& s : list_sessions(state)) arr.push_back(to_json(s));
      return json(arr);
    }
    case Route::ApiAudit: {
      // Entries appended just before are read too; a disk that cannot take
      // them delays the answer by one try at most.
      state.audit->flush(kAuditFlushLimit);
      ojson arr = ojson::array();
      for (const auto& e : read_audit(state.data_dir / "audit.log", parse_audit_limit(req.query))) {
        arr.push_back(to_json(e));
      }
      return json(arr);
    }
    case Route::ApiKick: return status_only(kick_session(state, sid) ? 204 : 404);
    case Route::ApiNote: return status_only(set_host_note(state, host_id, note) ? 204 : 404);
    default: return status_only(404);
  }
}

}  // namespace lw::server
