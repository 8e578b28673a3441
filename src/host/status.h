// The vocabulary between the host agent and what runs it (the host command's
// terminal): status events go out, commands come back.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace lw::host {

namespace status {
struct Connecting {
  std::string url;  // the websocket address being connected to
  bool operator==(const Connecting&) const = default;
};
struct Registered {
  std::string id;  // the id the server confirmed
  std::string server;  // the host endpoint it was confirmed on (kept from the pages)
  // What the server gave this connection for the host's direct channels
  // (empty from a server that gives none); for the direct path alone, never
  // shown to a page.
  std::string direct_token = {};
  bool operator==(const Registered&) const = default;
};
struct Disconnected {
  std::string reason;
  bool operator==(const Disconnected&) const = default;
};
struct Incoming {
  std::uint32_t sid = 0;
  std::string ip;
  bool operator==(const Incoming&) const = default;
};
struct SessionStarted {
  std::uint32_t sid = 0;
  std::string ip;
  bool operator==(const SessionStarted&) const = default;
};
struct SessionEnded {
  std::uint32_t sid = 0;
  bool operator==(const SessionEnded&) const = default;
};
struct AuthFailed {
  std::uint32_t sid = 0;
  std::string ip;
  bool operator==(const AuthFailed&) const = default;
};
struct ApprovalRequest {
  std::uint32_t sid = 0;
  std::string ip;
  bool operator==(const ApprovalRequest&) const = default;
};
struct Error {
  std::string message;  // one sentence for the local user
  bool operator==(const Error&) const = default;
};
}  // namespace status

using HostStatusEvent =
    std::variant<status::Connecting, status::Registered, status::Disconnected, status::Incoming,
                 status::SessionStarted, status::SessionEnded, status::AuthFailed, status::ApprovalRequest,
                 status::Error>;

// The event's JSON tag: "connecting", "session_started", ...
const char* status_event_type(const HostStatusEvent& event);

// Compact JSON: "type" first, then the variant's members in declaration order
// (what the desktop hands its pages).
std::string status_event_json(const HostStatusEvent& event);

namespace command {
// Ends every admitted viewer; with waiting_too (the way in changed, as when
// the second factor is turned on) also refuses every viewer still waiting for
// approval, whose prompt ends.
struct DisconnectAll {
  bool waiting_too = false;
  bool operator==(const DisconnectAll&) const = default;
};
struct Reconnect {
  bool operator==(const Reconnect&) const = default;
};
// The local user's answer to an approval request.
struct Respond {
  std::uint32_t sid = 0;
  bool accept = false;
  bool operator==(const Respond&) const = default;
};
}  // namespace command

using HostCommand = std::variant<command::DisconnectAll, command::Reconnect, command::Respond>;

}  // namespace lw::host
