// What one viewer connection on "/ws/viewer" does with its messages, apart from
// the socket itself: connect, the attempt limit, passing authentication and
// input to the host, and the end of its session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/socket_sender.h"
#include "server/state.h"

namespace lw::server {

struct ViewerLink {
  std::string host_id;
  std::uint32_t sid = 0;
};

// Queues error{message} and a close frame.
void send_viewer_error(const SocketSender& viewer, std::string message);

// Handles the first text message: connect{id}, the attempt limit, the host
// lookup; opens the session and tells the host. None when refused (the viewer
// has been told; the connection ends). The viewer's address is `ip`, or for
// the host's end of a direct channel (a connect with the token that host's
// connection was given) the channel's far end that the connect names.
std::optional<ViewerLink> open_viewer_session(RendezvousState& state, std::string_view text, const std::string& ip,
                                              const SocketSender& own);

enum class SessionPhase { Pending, Active, Gone };
SessionPhase session_phase(RendezvousState& state, const ViewerLink& link);

// One later text message. False when the connection should end (the host is
// offline, or the session was ended by the host or an administrator).
bool handle_viewer_text(RendezvousState& state, const ViewerLink& link, std::string_view text);

// The authentication deadline passed while the session was pending.
void viewer_auth_timed_out(const SocketSender& own);

// The end of the connection: when its session still exists it is removed, the
// host gets viewer_left and the audit log session_end (at the viewer's
// address, as its connect_attempt).
void end_viewer_session(RendezvousState& state, const ViewerLink& link);

// The id with everything but ASCII letters and digits removed.
std::string reduce_host_id(std::string_view id);

}  // namespace lw::server
