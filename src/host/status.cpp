#include "host/status.h"

#include <nlohmann/json.hpp>

namespace lw::host {

namespace {

using ordered_json = nlohmann::ordered_json;

struct TypeName {
  const char* operator()(const status::Connecting&) const { return "connecting"; }
  const char* operator()(const status::Registered&) const { return "registered"; }
  const char* operator()(const status::Disconnected&) const { return "disconnected"; }
  const char* operator()(const status::Incoming&) const { return "incoming"; }
  const char* operator()(const status::SessionStarted&) const { return "session_started"; }
  const char* operator()(const status::SessionEnded&) const { return "session_ended"; }
  const char* operator()(const status::AuthFailed&) const { return "auth_failed"; }
  const char* operator()(const status::ApprovalRequest&) const { return "approval_request"; }
  const char* operator()(const status::Error&) const { return "error"; }
};

struct Members {
  ordered_json& out;
  void operator()(const status::Connecting& e) const { out["url"] = e.url; }
  void operator()(const status::Registered& e) const { out["id"] = e.id; }
  void operator()(const status::Disconnected& e) const { out["reason"] = e.reason; }
  void operator()(const status::Incoming& e) const { sid_ip(e.sid, e.ip); }
  void operator()(const status::SessionStarted& e) const { sid_ip(e.sid, e.ip); }
  void operator()(const status::SessionEnded& e) const { out["sid"] = e.sid; }
  void operator()(const status::AuthFailed& e) const { sid_ip(e.sid, e.ip); }
  void operator()(const status::ApprovalRequest& e) const { sid_ip(e.sid, e.ip); }
  void operator()(const status::Error& e) const { out["message"] = e.message; }

  void sid_ip(std::uint32_t sid, const std::string& ip) const {
    out["sid"] = sid;
    out["ip"] = ip;
  }
};

}  // namespace

const char* status_event_type(const HostStatusEvent& event) { return std::visit(TypeName{}, event); }

std::string status_event_json(const HostStatusEvent& event) {
  ordered_json out;
  out["type"] = status_event_type(event);
  std::visit(Members{out}, event);
  // Texts from a peer may carry invalid UTF-8; they become U+FFFD, never a throw.
  return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace lw::host
