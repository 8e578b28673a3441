// The token-protected JSON admin interface under "/api/", free of any HTTP
// library: the HTTP layer hands in the request's parts and sends the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/routes.h"
#include "server/state.h"

namespace lw::server {

struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
};

struct AdminRequest {
  std::optional<std::string_view> authorization;  // first Authorization header
  std::map<std::string, std::string> query;
  std::string param;  // raw path segment ({sid} or {id})
  std::optional<std::string_view> content_type;
  std::string_view body;
};

// Serves one of the ApiHosts, ApiSessions, ApiAudit, ApiKick, ApiNote routes.
HttpAnswer handle_admin_request(RendezvousState& state, Route route, const AdminRequest& req);

// Whether the request carries the admin token: a usable "Bearer " header
// first, else the `token` query value. Compared in constant time.
bool check_admin_token(const RendezvousState& state, std::optional<std::string_view> authorization,
                       const std::map<std::string, std::string>& query);

// The audit limit: 300 when absent or not a plain unsigned number, capped at 5000.
std::size_t parse_audit_limit(const std::map<std::string, std::string>& query);

struct HostView {
  std::string id, name, os, version;
  bool online = false;
  std::string last_ip;
  std::uint64_t last_seen = 0;
  std::uint64_t sessions = 0;
  std::string note;
};
struct SessionView {
  std::uint32_t sid = 0;
  std::string host_id;
  std::string viewer_ip;
  bool active = false;
  std::uint64_t started = 0;
};

std::vector<HostView> list_hosts(RendezvousState& state);
std::vector<SessionView> list_sessions(RendezvousState& state);
// False when no known host has that id; the note keeps its first 200 characters.
bool set_host_note(RendezvousState& state, const std::string& id, std::string_view note);
// Ends a session as an administrator; false when there is none.
bool kick_session(RendezvousState& state, std::uint32_t sid);

}  // namespace lw::server
