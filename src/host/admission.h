// The host's side of a viewer's way in and of its session: challenges, proofs,
// the failure limit, the second factor, approvals, admission, routing of an
// admitted viewer's messages and the end of sessions. Every operation runs on
// the server session's task, one at a time, and returns the messages to send to
// the server in order; status events go straight to the shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/failure_count.h"
#include "host/host_session.h"
#include "protocol/messages.h"

namespace lw::host {

using Replies = std::vector<protocol::HostToServer>;

inline constexpr std::chrono::seconds kApprovalTimeout{45};
inline constexpr std::size_t kNonceBytes = 16;

inline constexpr std::string_view kRejectTooMany = "Too many wrong passwords. Try again in a few minutes.";
inline constexpr std::string_view kRejectNoPassword = "Remote access is disabled on this device.";
inline constexpr std::string_view kRejectWrongPassword =
    "Wrong password or authentication code. Use an updated Lanternwick viewer if two-factor "
    "authentication is enabled.";
inline constexpr std::string_view kRejectNoAnswer = "No one accepted the connection.";
inline constexpr std::string_view kRejectDeclined = "The remote user declined the connection.";
inline constexpr std::string_view kHostEndedSession = "Host ended the session";
// To a viewer still waiting for approval when the way in changed under it (the
// second factor turned on): what it passed no longer lets it in.
inline constexpr std::string_view kRejectSignInChanged =
    "This PC changed how viewers sign in. Connect again.";

// Viewers sent a challenge and not yet heard from: at most this many wait,
// each at most this long (as the server keeps unproven connections, and
// waits for a sign-in). Past either, the server is the one that chose to
// send them; none has proved anything yet.
inline constexpr std::size_t kPendingChallengesKept = 64;
inline constexpr std::chrono::seconds kChallengeTimeout{60};
// A viewer's address as the server gave it is kept, shown and logged up to
// this many bytes: more than any address is written with (an IPv6 one with
// its zone included).
inline constexpr std::size_t kAddressMaxBytes = 64;
// A server's error is kept and shown up to this many characters: a sentence.
inline constexpr std::size_t kServerErrorMaxChars = 200;
// To the viewer whose challenge made room for a newer one.
inline constexpr std::string_view kRejectBusy = "Too many viewers are signing in to this device. Try again in a minute.";

// This PC's operating system and processor family, e.g. "linux x86_64".
std::string os_text();

Replies handle_server_message(HostSession& session, protocol::ServerToHost message);

// The rejection of a challenged viewer, which the server audits: held until
// the server has it (VerdictLedger), however the connection fares.
protocol::HostToServer verdict(HostSession& session, std::uint32_t sid, std::string_view reason);

// Admits the viewer; the reply is its accept.
Replies start_viewer_session(HostSession& session, std::uint32_t sid, std::string ip);

void end_viewer_session(HostSession& session, std::uint32_t sid);

// After a lost connection: forgets challenges and approvals (telling the shell
// that each approval prompt is over) and ends every admitted viewer.
void reset_viewer_sessions(HostSession& session);

Replies answer_approval(HostSession& session, std::uint32_t sid, bool accept);

// Refuses approvals older than the time-out.
Replies expire_pending_approvals(HostSession& session);

}  // namespace lw::host
