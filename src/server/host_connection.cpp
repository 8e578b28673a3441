/*
 * Runs a host's WebSocket connection on the rendezvous state. The call order is
 * admit_host_connection, which requires the first text to be a register and may drop another host
 * to make room, then start_host_connection, then any number of handle_host_text and
 * handle_host_binary calls, and finally end_host_connection. Text messages are challenges,
 * verdicts, relayed messages, closes and pings for viewer sessions, each matched by sid and host
 * id. Binary frames go to the viewer whose sid prefixes them. Each session start, failed auth,
 * session end and host change is appended to the audit.
 */
#include "server/host_connection.h"

#include <type_traits>
#include <variant>

#include "core/log.h"
#include "core/utf8.h"
#include "protocol/codec.h"
#include "protocol/frame.h"
#include "server/registry.h"

namespace lw::server {

namespace {

namespace p = protocol;

std::string to_host(p::ServerToHost msg) { return p::encode(msg); }
std::string to_viewer(p::ServerToViewer msg) { return p::encode(msg); }

// A function-local static, so the logger is looked up once on first use.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = lw::logger("ostrane_server");
  return logger;
}

// A verdict the host owes from an earlier connection is only a record for
// the audit, of a viewer the server still awaits from then; any other (one
// whose wait is over, one already told, one of a number a live session holds
// now) goes quietly.
void handle_owed_verdict(RendezvousState& state, const HostLink& link, const p::host_owed::Verdict& verdict) {
  // A verdict is audited only when the server still awaits one for this host and sid.
  if (auto ip = take_owed_verdict(state, link.id, verdict.sid)) {
    append_audit(state, "auth_failed", link.id, verdict.sid, *ip, verdict.reason);
  }
}

}  // namespace

std::optional<AdmittedRegistration> admit_host_connection(RendezvousState& state, std::string_view text,
                                                          const std::string& ip, const SocketSender& own) {
  auto decoded = p::decode_host_to_server(text);
  auto* reg = decoded ? std::get_if<p::host_to_server::Register>(&*decoded) : nullptr;
  // Any first message that fails to decode, or that is not a register, is answered with an error
  // and the connection is not admitted.
  if (!reg) {
    own.send(WsItem::text(to_host(p::server_to_host::Error{"expected register"})));
    return std::nullopt;
  }
  RegisterRequest req{reg->id, reg->key, reg->name, reg->os, reg->version, ip};
  auto admitted = admit_host(state, req);
  if (!admitted.admitted()) {
    if (!admitted.full_window.empty()) {
      log()->info("host registrations refused: {} reached their limit ip={}", admitted.full_window,
                  lw::printable(ip));
    }
    std::optional<std::uint32_t> retry_after;
    // The wait is passed on as the count of its duration type.
    if (admitted.retry_after) retry_after = static_cast<std::uint32_t>(admitted.retry_after->count());
    own.send(WsItem::text(to_host(p::server_to_host::Error{std::move(admitted.refusal), retry_after})));
    // A refused host is sent its error and then a close.
    own.send(WsItem::close());
    return std::nullopt;
  }
  // A host pushed out to make room is both logged and audited, naming the host that took its
  // place.
  if (const auto& gone = admitted.dropped) {
    const auto why = drop_cause_text(gone->cause);
    log()->info("host dropped host_id={} ip={} ({}) to make room for host_id={}", lw::printable(gone->id),
                lw::printable(gone->last_ip), why, admitted.id);
    append_audit(state, "host_dropped", gone->id, std::nullopt, gone->last_ip,
                 std::string(why) + "; its place went to " + admitted.id);
  }
  // Name, os and version are moved out of the decoded register, which is local to this call.
  return AdmittedRegistration{std::move(admitted.id), admitted.save_ticket, std::move(reg->name), std::move(reg->os),
                              std::move(reg->version)};
}

HostLink start_host_connection(RendezvousState& state, const AdmittedRegistration& admitted, const std::string& ip,
                               const SocketSender& own) {
  // In the audit before anyone can reach the host, so that no entry of a
  // viewer's attempt on it comes before it.
  const std::string name = utf8::truncate_chars(admitted.name, kHostNameChars);
  // Name, os and version are cut to their limits before they reach the audit.
  append_audit(state, "host_online", admitted.id, std::nullopt, ip,
               name + " (" + utf8::truncate_chars(admitted.os, kHostOsChars) + ") v" +
                   utf8::truncate_chars(admitted.version, kHostVersionChars));
  // Cut as the audit cuts it: a name of escaped characters stays a short line.
  log()->info("host online host_id={} ip={} name={}", admitted.id, lw::printable(ip), lw::printable(name));
  // The same token is sent to the host in Registered and stored by put_online.
  std::string direct_token = make_direct_token();
  auto registered = put_online(state, admitted.id, own,
                               WsItem::text(to_host(p::server_to_host::Registered{admitted.id, direct_token})),
                               direct_token);
  return HostLink{registered.id, registered.conn};
}

void handle_host_text(RendezvousState& state, const HostLink& link, const SocketSender& own, std::string_view text) {
  auto decoded = p::decode_host_to_server(text);
  if (!decoded) {
    // A text that is not a host-to-server message may be a verdict owed from an earlier
    // connection. std::get throws if the decoded value holds any other alternative.
    if (auto owed = p::decode_host_owed(text)) {
      handle_owed_verdict(state, link, std::get<p::host_owed::Verdict>(*owed));
      return;
    }
    log()->warn("bad host message host_id={}", link.id);
    return;
  }
  const std::string& id = link.id;
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        namespace h = p::host_to_server;
        namespace v = p::server_to_viewer;
        if constexpr (std::is_same_v<M, h::Challenge>) {
          // The challenge reaches the viewer only when challenge_session finds that sid for this
          // host.
          if (auto viewer = challenge_session(state, m.sid, id)) {
            viewer->send(WsItem::text(to_viewer(v::Challenge{std::move(m.salt), std::move(m.nonce), m.two_factor})));
          }
        } else if constexpr (std::is_same_v<M, h::Accept>) {
          (void)take_awaited_verdict(state, id, m.sid);
          if (auto viewer = activate_session(state, m.sid, id)) {
            viewer->sender.send(
                WsItem::text(to_viewer(v::Accepted{m.width, m.height, std::move(m.name), std::move(m.os)})));
            append_audit(state, "session_start", id, m.sid, viewer->viewer_ip, "password accepted");
          }
        } else if constexpr (std::is_same_v<M, h::Reject>) {
          // The awaited record is taken before the session is looked up, so it goes in either case
          // and the rejection is audited exactly once: with the live session's address if it is
          // still there, otherwise with the address that was awaited.
          const auto awaited = take_awaited_verdict(state, id, m.sid);
          if (auto s = remove_session(state, m.sid, id)) {
            s->sender.send(WsItem::text(to_viewer(v::Rejected{m.reason})));
            s->sender.send(WsItem::close());
            append_audit(state, "auth_failed", id, m.sid, s->viewer_ip, m.reason);
          } else if (const auto& ip = awaited) {
            // Its viewer went first: the verdict is audited all the same, once.
            append_audit(state, "auth_failed", id, m.sid, *ip, m.reason);
          }
        } else if constexpr (std::is_same_v<M, h::ToViewer>) {
          if (auto viewer = active_session_sender(state, m.sid, id)) {
            viewer->send(WsItem::text(to_viewer(v::Host{std::move(m.msg)})));
          }
        } else if constexpr (std::is_same_v<M, h::Close>) {
          // A close for a sid this host does not hold is ignored.
          if (auto s = remove_session(state, m.sid, id)) {
            s->sender.send(WsItem::text(to_viewer(v::Closed{m.reason})));
            append_audit(state, "session_end", id, m.sid, s->viewer_ip, m.reason);
          }
        } else if constexpr (std::is_same_v<M, h::Ping>) {
          own.send(WsItem::text(to_host(p::server_to_host::Pong{})));
        }
        // A register after registration is ignored.
      },
      *decoded);
}

void handle_host_binary(RendezvousState& state, const HostLink& link, std::string message) {
  auto split = p::split_sid_prefix(
      std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  // A frame without a valid sid prefix is dropped.
  if (!split) return;
  if (auto viewer = active_session_sender(state, split->sid, link.id)) {
    // The frame goes on from the same buffer, past its sid.
    viewer->send(WsItem::binary(std::move(message), p::kSidPrefixSize));
  }
}

void end_host_connection(RendezvousState& state, const HostLink& link, const std::string& ip) {
  // Each session that ends with its host is audited without an address.
  for (auto sid : unregister_host(state, link.id, link.conn)) {
    append_audit(state, "session_end", link.id, sid, "", "host went offline");
  }
  log()->info("host offline host_id={}", link.id);
  append_audit(state, "host_offline", link.id, std::nullopt, ip, "");
}

}  // namespace lw::server
