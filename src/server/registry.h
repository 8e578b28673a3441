// Operations on the live state: hosts online, viewer sessions, connect attempts.
// The registry queues messages only when a host goes away or is replaced; it
// writes no audit entries or logs (its callers do, from what it returns).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "server/socket_sender.h"
#include "server/state.h"

namespace lw::server {

inline constexpr std::size_t kMinKeyBytes = 32;
// What a host's name, os and version keep of what it sent, in characters.
inline constexpr std::size_t kHostNameChars = 64;
inline constexpr std::size_t kHostOsChars = 64;
inline constexpr std::size_t kHostVersionChars = 32;

struct RegisterRequest {
  std::optional<std::string> id;
  std::string key;
  std::string name;
  std::string os;
  std::string version;
  std::string ip;
};

// A known id that went to make room for a new one (host_probation.h).
struct DroppedHost {
  std::string id;
  DropCause cause = DropCause::Probation;
  std::string last_ip;
};

struct Admission {
  std::string id;
  // An id the server did not know: the save that puts it in hosts.json (and
  // takes out the id it replaced). The host is told its registration only
  // once that save has been tried.
  std::optional<std::uint64_t> save_ticket;
  // At the ceiling: the id whose place the new one took.
  std::optional<DroppedHost> dropped;
  // Refused: the sentence for the host.
  std::string refusal;
  // Refused by a limit: when the server would let it through.
  std::optional<std::chrono::seconds> retry_after;
  // Refused by a limit for the first time this minute from its address:
  // which limit, for one line in the server's log (e.g.
  // "registrations of host_id=123456789").
  std::string full_window;
  bool admitted() const { return refusal.empty(); }
};

struct Registration {
  std::string id;
  std::uint64_t conn = 0;
};

// The known hosts' half of a registration: the id is checked (its format, its
// key when known) and counted in the registration windows (see
// RegistrationWindows), and the host's entry is written or refreshed. A new
// id, asked for or drawn, is saved as soon as hosts.json may be written; at
// the ceiling it takes the place of an id that may go (HostProbation), if
// any. A known one's refreshed details (name, os, version, address, last
// seen) wait to share a later save. The id counts as connected until
// unregister_host. Refused: nothing changed and nothing counted.
Admission admit_host(RendezvousState& state, const RegisterRequest& req);

// The live half: the host goes online on this connection, replacing an
// earlier connection under the same id (its viewers and it get a bare close).
// `greeting` (the host's registered) is queued under the same lock, so it is
// the first thing the host hears: before a viewer's incoming, and before the
// close of a connection that replaces this one at the same moment.
// `direct_token`: what the host's direct channels show (direct_far_end).
Registration put_online(RendezvousState& state, const std::string& id, SocketSender sender,
                        std::optional<WsItem> greeting = std::nullopt, std::string direct_token = {});
// Removes the host's entry when it still carries `conn`; its viewers get
// closed "Partner went offline" and a close frame. Returns the sids it ended.
// Called once for every registration admit_host let through.
std::vector<std::uint32_t> unregister_host(RendezvousState& state, const std::string& id, std::uint64_t conn);

std::uint32_t add_session(RendezvousState& state, Session session);
// With `owner`, only a session of that host is removed.
std::optional<Session> remove_session(RendezvousState& state, std::uint32_t sid,
                                      const std::optional<std::string>& owner);

struct ActivatedViewer {
  SocketSender sender;
  std::string viewer_ip;
};
std::optional<ActivatedViewer> activate_session(RendezvousState& state, std::uint32_t sid, const std::string& host_id);
// The viewer's queue for a challenge of `host_id`; the viewer may then answer it once.
std::optional<SocketSender> challenge_session(RendezvousState& state, std::uint32_t sid, const std::string& host_id);
// A viewer's session that ended on the viewer's side (`s`, removed): when it
// was challenged and not admitted, its host's verdict may still come, and its
// address waits for it (AwaitedVerdicts). So it does for the sessions a host's
// ended or replaced connection takes with it.
void await_verdict(RendezvousState& state, std::uint32_t sid, const Session& s);
// The address of viewer `sid` whose verdict host `host_id` owed; awaited no
// longer. Every verdict takes it, so that what was held for it is given back.
std::optional<std::string> take_awaited_verdict(RendezvousState& state, const std::string& host_id,
                                                std::uint32_t sid);
// The address of viewer `sid` for a verdict that host `host_id` owed from an
// earlier connection: only of a viewer still awaited from then, never of a
// session that holds the number now (each run of the server numbers from 1).
// Awaited no longer.
std::optional<std::string> take_owed_verdict(RendezvousState& state, const std::string& host_id,
                                             std::uint32_t sid);
// True once per challenge: whether a pending viewer's auth goes to the host,
// whose verdict on it is then held for (AwaitedVerdicts::expect). Later ones
// before the next challenge are dropped, so a viewer cannot pile messages on
// its host's queue; so is one while the host's due verdicts are at their limit.
bool take_auth_turn(RendezvousState& state, std::uint32_t sid);
std::optional<SocketSender> active_session_sender(RendezvousState& state, std::uint32_t sid,
                                                  const std::string& host_id);
std::optional<SocketSender> host_sender(RendezvousState& state, const std::string& host_id);
// Counts a viewer's attempt from `ip` (by its address_key, and for IPv6 its
// /56 and /48: ConnectAttempts); false when a limit refuses it.
bool note_connect_attempt(RendezvousState& state, const std::string& ip);

// A fresh token for a host connection's direct channels.
std::string make_direct_token();
// Whether `token` is the one host `host_id`'s connection was given (compared
// in constant time); false when the host is not online.
bool is_direct_token(RendezvousState& state, const std::string& host_id, std::string_view token);
// Counts a connect of host `host_id`'s direct channel from `far_end` (by its
// address_key, apart from every client address), that came over a connection
// from `ip`; false once it is beyond the limit of the far end's window, or of
// what the connection's address may open with all the far ends it names.
bool note_direct_attempt(RendezvousState& state, const std::string& host_id, const std::string& far_end,
                         const std::string& ip);

// Whether `id` is 6 to 12 ASCII digits.
bool valid_host_id(std::string_view id);

}  // namespace lw::server
