// One connected session with the rendezvous server: register, then server
// messages, the outgoing server queue, the shell's commands and the keep-alive,
// handled one at a time and fairly, until the connection ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/host_session.h"
#include "host/ws_client.h"
#include "protocol/messages.h"
#include "screen/outgoing.h"

namespace lw::host {

// The version the host registers with: a fixed text of the protocol, the host
// component's, not the program's version (core/version.h).
inline constexpr std::string_view kAgentVersion = "0.1.0";
inline constexpr std::chrono::seconds kKeepAlivePeriod{20};
// How long a ping may stay unanswered before the connection counts as dead:
// two keep-alive periods.
inline constexpr std::chrono::seconds kReplyTimeout{2 * kKeepAlivePeriod};
// How long one send to the server may wait before the connection counts as
// stalled: a server, or a middlebox, that stopped reading would hold it for ever.
inline constexpr std::chrono::seconds kSendTimeout{kReplyTimeout};
// Server messages read ahead of the session: past this the reader waits.
inline constexpr std::size_t kServerBacklogLimit = 8u << 20;
// Why a session ended when the shell asked for a new connection.
inline constexpr std::string_view kReconnectingReason = "reconnecting";

struct SessionTiming {
  std::chrono::steady_clock::duration keep_alive = kKeepAlivePeriod;
  std::chrono::steady_clock::duration reply_timeout = kReplyTimeout;
  std::chrono::steady_clock::duration send_timeout = kSendTimeout;
};

// Why a session ended, as a plain sentence, and whether the server had
// registered the host on it. A server that refused the registration at one
// of its limits may have said when it would take the host (at most
// kLongestRetryAfter).
struct SessionEnd {
  std::string reason;
  bool registered = false;
  std::optional<std::chrono::seconds> retry_after;
};

// The longest refusal of the server taken as a session's end: it is one
// sentence, shown and logged with its control characters escaped.
inline constexpr std::size_t kRefusalMaxChars = 200;
// A session's end when the server answered the registration with an id that
// is not one (a server gives 6 to 12 digits): the host takes none of it.
inline constexpr std::string_view kNotAnId = "the server gave an id that is not 6 to 12 digits";
// How much of such an id the log shows.
inline constexpr std::size_t kIdShownChars = 64;

// Runs the session on the caller's strand until the connection ends. An error
// from the server before it registered the host is its refusal and ends the
// session, with its text as the reason; so does a registered whose id is not
// an id, with kNotAnId. Items of the outgoing queue for viewers that are not
// admitted (any more) are dropped rather than sent: after a reconnect their
// sids may name other viewers.
boost::asio::awaitable<SessionEnd> host_session_loop(std::shared_ptr<WsClient> ws, HostSession& session,
                                                     screen::OutgoingReceiver& outgoing, CommandReceiver& commands,
                                                     SessionTiming timing = {});

}  // namespace lw::host
