/*
 * Runs a viewer's websocket on the rendezvous server from its first connect message to its end.
 * open_viewer_session decodes the connect, works out where the viewer counts as coming from,
 * charges the attempt to the matching limit, adds a Session and tells the host. The ViewerLink it
 * returns drives handle_viewer_text, which passes input on only while the session is active and
 * auth proofs only while it is pending. end_viewer_session removes the session, notes a verdict
 * that may still come, tells the host and audits the end.
 */
#include "server/viewer_connection.h"

#include <variant>

#include "core/log.h"
#include "protocol/codec.h"
#include "protocol/host_id.h"
#include "server/address_key.h"
#include "server/client_ip.h"
#include "server/registry.h"

namespace lw::server {

namespace {
namespace p = protocol;
constexpr const char* kNotFound =
    "Partner not found on this server. Check the ID, and that the partner's Lanternwick is open and shows Ready on "
    "the same network or server.";

// The function-local static builds the logger once, on first use, and each later call returns that
// same one.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = lw::logger("ostrane_server");
  return logger;
}

// Where a viewer counts as coming from.
struct ViewerOrigin {
  std::string address;
  bool direct = false;  // named by its host's direct channel
};

// The connection's own address; for a connect that shows the token of the
// host it names, the far end it names, written afresh from the address read.
// None when a connect names a far end without that token, or no IP address.
std::optional<ViewerOrigin> viewer_origin(RendezvousState& state, const p::viewer_control::Connect& connect,
                                          const std::string& host_id, const std::string& ip) {
  // A plain connect, with neither token nor far end, counts by the connection's own address.
  if (!connect.direct_token && !connect.far_end) return ViewerOrigin{ip, false};
  if (!connect.direct_token || !connect.far_end || !is_direct_token(state, host_id, *connect.direct_token))
    return std::nullopt;
  // Over-long far-end text is refused before any parsing is tried.
  constexpr std::size_t kLongestAddress = 64;
  if (connect.far_end->size() > kLongestAddress) return std::nullopt;
  boost::system::error_code ec;
  const auto far_end = boost::asio::ip::make_address(*connect.far_end, ec);
  if (ec) return std::nullopt;
  // The stored address is the parsed one written out again, not the text the client sent.
  return ViewerOrigin{address_text(far_end), true};
}
}  // namespace

std::string reduce_host_id(std::string_view id) { return protocol::reduce_host_id(id); }

void send_viewer_error(const SocketSender& viewer, std::string message) {
  viewer.send(WsItem::text(p::encode(p::ServerToViewer{p::server_to_viewer::Error{std::move(message)}})));
  viewer.send(WsItem::close());
}

std::optional<ViewerLink> open_viewer_session(RendezvousState& state, std::string_view text, const std::string& ip,
                                              const SocketSender& own) {
  auto decoded = p::decode_viewer_control(text);
  const auto* connect = decoded ? std::get_if<p::viewer_control::Connect>(&*decoded) : nullptr;
  if (!connect) {
    send_viewer_error(own, "expected connect");
    return std::nullopt;
  }
  std::string host_id = reduce_host_id(connect->id);
  const auto origin = viewer_origin(state, *connect, host_id, ip);
  // With no origin, the connection's address stands in, so a refused or malformed connect still
  // spends that address's allowance.
  const std::string& viewer_ip = origin ? origin->address : ip;
  // A host's direct channel counts by its far end; anything else, a connect
  // that names a far end it may not name too, by the connection's address.
  if (!(origin && origin->direct ? note_direct_attempt(state, host_id, viewer_ip, ip) : note_connect_attempt(state, ip))) {
    const std::string address = address_key(viewer_ip);
    // Logs only when the refusal log reports this refusal as new for the address, so a stream of
    // refusals gives one line.
    if (state.refusals.first("viewer attempts", address, state.clock->now())) {
      log()->info("viewer connects refused: attempts from {} reached their limit", lw::printable(address));
    }
    send_viewer_error(own, "Too many connection attempts. Wait a minute and try again.");
    return std::nullopt;
  }
  if (!origin) {
    send_viewer_error(own, "expected connect");
    return std::nullopt;
  }
  auto host = host_sender(state, host_id);
  if (!host) {
    send_viewer_error(own, kNotFound);
    return std::nullopt;
  }
  // The session starts pending, with `started` set to the connect time, until the host admits it.
  std::uint32_t sid = add_session(state, Session{host_id, viewer_ip, own, state.now_unix(), false});
  // The host learns the new sid and the viewer's address: the far end for a direct channel.
  host->send(WsItem::text(p::encode(p::ServerToHost{p::server_to_host::Incoming{sid, viewer_ip}})));
  append_audit(state, "connect_attempt", host_id, sid, viewer_ip, "");
  return ViewerLink{std::move(host_id), sid};
}

SessionPhase session_phase(RendezvousState& state, const ViewerLink& link) {
  std::lock_guard lock(state.live_mu);
  auto it = state.live.sessions.find(link.sid);
  if (it == state.live.sessions.end()) return SessionPhase::Gone;
  return it->second.active ? SessionPhase::Active : SessionPhase::Pending;
}

// Returns false once the host is offline or the session is gone, and true otherwise, even when the
// text is dropped.
bool handle_viewer_text(RendezvousState& state, const ViewerLink& link, std::string_view text) {
  auto host = host_sender(state, link.host_id);
  if (!host) return false;
  switch (session_phase(state, link)) {
    case SessionPhase::Active:
      // Input that fails to decode is dropped, but the connection is kept.
      if (auto input = p::decode_viewer_input(text)) {
        host->send(WsItem::text(p::encode(p::ServerToHost{p::server_to_host::FromViewer{link.sid, std::move(*input)}})));
      }
      return true;
    case SessionPhase::Pending:
      if (auto control = p::decode_viewer_control(text)) {
        auto* auth = std::get_if<p::viewer_control::Auth>(&*control);
        // An Auth is forwarded only when take_auth_turn grants it. Any other control message while
        // pending is ignored.
        if (auth && take_auth_turn(state, link.sid)) {
          host->send(WsItem::text(p::encode(p::ServerToHost{
              p::server_to_host::Auth{link.sid, std::move(auth->proof), std::move(auth->second_factor_proof)}})));
        }
      }
      return true;
    case SessionPhase::Gone:
      // The host or an administrator ended the session and told the viewer.
      return false;
  }
  return false;
}

void viewer_auth_timed_out(const SocketSender& own) {
  own.send(WsItem::text(p::encode(p::ServerToViewer{p::server_to_viewer::Error{"Authentication timed out"}})));
}

void end_viewer_session(RendezvousState& state, const ViewerLink& link) {
  // Returns early when the session was already removed, so the end is reported and audited at most
  // once.
  auto s = remove_session(state, link.sid, std::nullopt);
  if (!s) return;
  // Notes the session before the host hears ViewerLeft, so a verdict the host still sends is
  // expected.
  await_verdict(state, link.sid, *s);
  if (auto host = host_sender(state, s->host_id)) {
    host->send(WsItem::text(p::encode(p::ServerToHost{p::server_to_host::ViewerLeft{link.sid}})));
  }
  append_audit(state, "session_end", s->host_id, link.sid, s->viewer_ip, "viewer disconnected");
}

}  // namespace lw::server
