/*
 * Keeps the server's registry of hosts and viewer sessions, split between two locks: the
 * known-host table under its own mutex, and the live maps of online hosts, sessions, verdicts and
 * attempt windows under live_mu. admit_host checks and records a host in the known table, and
 * put_online then makes it reachable on one connection. unregister_host later undoes the live part
 * and refreshes the known entry. Sessions are numbered by add_session and move through
 * challenge_session, take_auth_turn and activate_session. When a challenged session ends
 * unadmitted, its viewer's address is parked in the verdict store until a take_* call collects it.
 */
#include "server/registry.h"

#include "core/utf8.h"
#include "platform/random.h"
#include "protocol/codec.h"
#include "protocol/hashes.h"
#include "protocol/host_id.h"
#include "protocol/refusals.h"
#include "server/address_key.h"
#include "server/registration_windows.h"

namespace lw::server {

namespace {

constexpr std::uint32_t kFirstId = 100'000'000;
constexpr std::uint32_t kIdCount = 899'999'999;  // ids 100000000 ..= 999999998

// A uniform draw from the id range: rejection sampling over 32-bit words.
std::string draw_id() {
  // Rejection sampling over 32-bit words: span % kIdCount = 694967300, so limit = 3599999996 = 4 *
  // kIdCount. Each accepted word maps to an id through exactly four residues, which keeps the draw
  // uniform; about 84% of draws are accepted.
  constexpr std::uint64_t span = std::uint64_t{1} << 32;
  constexpr std::uint64_t limit = span - span % kIdCount;
  for (;;) {
    std::uint8_t b[4];
    platform::system_random(b);
    // The four random bytes are read little-endian into one 32-bit value.
    std::uint64_t w = std::uint64_t{b[0]} | std::uint64_t{b[1]} << 8 | std::uint64_t{b[2]} << 16 |
                      std::uint64_t{b[3]} << 24;
    if (w < limit) return std::to_string(kFirstId + w % kIdCount);
  }
}

// The text of a Closed message, which viewers get before a close frame when their host goes away.
std::string closed_text(std::string reason) {
  return protocol::encode(protocol::ServerToViewer{protocol::server_to_viewer::Closed{std::move(reason)}});
}

// Under live_mu: a challenged viewer not admitted, whose session ends, may
// still get its host's verdict.
void await_verdict_locked(RendezvousState& state, std::uint32_t sid, const Session& s) {
  if (!s.challenged || s.active) return;
  state.live.verdicts.await(s.host_id, sid, s.viewer_ip, state.clock->now());
}

}  // namespace

bool valid_host_id(std::string_view id) { return protocol::is_host_id(id); }

Admission admit_host(RendezvousState& state, const RegisterRequest& req) {
  auto refused = [](std::string why) {
    Admission a;
    a.refusal = std::move(why);
    return a;
  };
  // These checks run before any lock is taken or window counted, so a malformed request spends
  // nothing.
  if (req.key.size() < kMinKeyBytes) return refused("device key too short");
  const bool asked = req.id && !req.id->empty();
  if (asked && !valid_host_id(*req.id)) return refused("invalid id format");
  // Only the key's SHA-256 hex is stored and compared; the raw key is never kept.
  std::string key_hash = protocol::sha256_hex(req.key);
  const std::string address = address_key(req.ip);

  auto& known = *state.known;
  // Held through the whole admission, so the id draw, the ceiling check, the refusal and the
  // insert all see one table.
  std::lock_guard lock(known.mutex());
  auto& table = known.table();
  bool known_id = false;
  if (asked) {
    auto it = table.find(*req.id);
    // Before any window is looked at: who knows an id but not its key
    // spends none of that id's registrations.
    if (it != table.end() && it->second.key_hash != key_hash) {
      return refused(std::string(protocol::kIdOfAnotherDevice));
    }
    known_id = it != table.end();
  }
  Admission out;
  if (asked) {
    out.id = *req.id;
  } else {
    // Draws again until the id is unused, so a drawn id never collides with a known host.
    do {
      out.id = draw_id();
    } while (table.count(out.id));
  }
  const auto now = state.clock->now();
  // At the ceiling a new id may take the place of one that may go; it then
  // leaves the table no fuller (also past a ceiling lowered since its start).
  const std::size_t ceiling = state.registrations.limits().max_known_ids;
  std::optional<RoomMaker> room;
  // A known id adds no entry and needs no room. A ceiling of 0 means no ceiling at all.
  if (!known_id && ceiling > 0 && table.size() >= ceiling) {
    room = state.probation.room_for(id_source(req.ip), state.now_unix(), probation_share(ceiling));
  }
  // With a place found, the windows count the table as one below the ceiling, as if the dropped id
  // had already gone.
  const std::size_t known_ids = room ? ceiling - 1 : table.size();
  if (auto refusal = state.registrations.admit(req.ip, out.id, !known_id, known_ids, now)) {
    Admission no = refused(std::string(refusal_text(refusal->limit)));
    no.retry_after = refusal->retry_after;
    // refusals.first lets only the first refusal per limit and key set full_window, so a burst of
    // refusals yields one log line. The server-wide limits use an empty key.
    switch (refusal->limit) {
      case RegistrationRefusal::NewIds:
        if (state.refusals.first("new hosts", address, now)) no.full_window = "new hosts from " + address;
        break;
      case RegistrationRefusal::Id:
        if (state.refusals.first("host ids", address, now)) no.full_window = "registrations of host_id=" + out.id;
        break;
      case RegistrationRefusal::Address:
        if (state.refusals.first("registrations", address, now)) no.full_window = "registrations from " + address;
        break;
      case RegistrationRefusal::ServerNewIds:
        if (state.refusals.first("new hosts", "", now)) no.full_window = "new hosts on this server";
        break;
      case RegistrationRefusal::ServerFull:
        if (state.refusals.first("known hosts", "", now)) no.full_window = "the hosts this server keeps";
        break;
      case RegistrationRefusal::ServerShare: {
        const std::string source = id_source(req.ip);
        if (state.refusals.first("new hosts' share", source, now)) {
          no.full_window = "new hosts from " + source + " (their share of the server's)";
        }
        break;
      }
    }
    return no;
  }
  // The drop happens only after the windows admitted the new id, so a refused registration removes
  // nothing.
  if (room) {
    auto gone = table.find(room->id);
    out.dropped = DroppedHost{room->id, room->cause, gone->second.last_ip};
    table.erase(gone);
    state.probation.forget(room->id);
    // Out of hosts.json with the save of the new id, which comes after it.
    known.request_save_locked(room->id);
  }
  // Creates the entry for a new id, or reuses the existing one for a known id.
  KnownHost& host = table[out.id];
  host.key_hash = std::move(key_hash);
  host.name = utf8::truncate_chars(req.name, kHostNameChars);
  host.os = utf8::truncate_chars(req.os, kHostOsChars);
  host.version = utf8::truncate_chars(req.version, kHostVersionChars);
  host.last_ip = req.ip;
  host.last_seen = state.now_unix();
  // The first_* fields are written once, when the id is new, and are never overwritten by later
  // registrations.
  if (!known_id) {
    host.first_seen = host.last_seen;
    host.first_ip = req.ip;
  }
  state.probation.seen(out.id, host);
  // Paired with probation.release in unregister_host, which admit_host's callers run once per
  // admitted registration.
  state.probation.hold(out.id);
  // A new id stays in the table, and in hosts.json, until it makes room for
  // another (HostProbation).
  if (known_id) {
    // A known id gets no save ticket, so save_ticket is set only for a new id.
    known.refresh_locked(out.id);
  } else {
    out.save_ticket = known.request_save_locked(out.id);
  }
  return out;
}

Registration put_online(RendezvousState& state, const std::string& id, SocketSender sender,
                        std::optional<WsItem> greeting, std::string direct_token) {
  // Every step below happens under live_mu, so no session can be added to this id halfway through
  // the replacement.
  std::lock_guard lock(state.live_mu);
  if (greeting) sender.send(std::move(*greeting));
  auto& live = state.live;
  // A fresh connection number, which lets unregister_host tell this connection from any later one
  // under the same id.
  std::uint64_t conn = ++live.conn_counter;
  if (auto old = live.online_hosts.find(id); old != live.online_hosts.end()) {
    // A newer connection under the same id replaces the old one: its viewers and
    // the old host connection get a bare close frame.
    for (auto sid : old->second.sids) {
      if (auto s = live.sessions.find(sid); s != live.sessions.end()) {
        s->second.sender.send(WsItem::close());
        // Sessions that end here may still get their verdict, which can come over the new
        // connection.
        await_verdict_locked(state, sid, s->second);
        live.sessions.erase(s);
      }
    }
    old->second.sender.send(WsItem::close());
    live.online_hosts.erase(old);
  }
  live.online_hosts.emplace(id, OnlineHost{std::move(sender), {}, conn, std::move(direct_token)});
  return Registration{id, conn};
}

std::vector<std::uint32_t> unregister_host(RendezvousState& state, const std::string& id, std::uint64_t conn) {
  std::vector<std::uint32_t> ended;
  {
    // The live lock is released before the known mutex is taken, so this function never holds both
    // at once.
    std::lock_guard lock(state.live_mu);
    auto& live = state.live;
    auto it = live.online_hosts.find(id);
    // A stale conn, from a connection that put_online has already replaced, leaves the newer entry
    // and its viewers alone.
    if (it != live.online_hosts.end() && it->second.conn == conn) {
      for (auto sid : it->second.sids) {
        auto s = live.sessions.find(sid);
        if (s == live.sessions.end()) continue;
        s->second.sender.send(WsItem::text(closed_text("Partner went offline")));
        s->second.sender.send(WsItem::close());
        // Its verdict may come over the host's next connection.
        await_verdict_locked(state, sid, s->second);
        live.sessions.erase(s);
        ended.push_back(sid);
      }
      live.online_hosts.erase(it);
    }
  }
  // This half runs even for a stale conn: last_seen and the probation release still happen.
  auto& known = *state.known;
  std::lock_guard lock(known.mutex());
  if (auto it = known.table().find(id); it != known.table().end()) {
    it->second.last_seen = state.now_unix();
    state.probation.release(id);
    state.probation.seen(id, it->second);
    known.refresh_locked(id);
  }
  return ended;
}

std::uint32_t add_session(RendezvousState& state, Session session) {
  std::lock_guard lock(state.live_mu);
  auto& live = state.live;
  // Skip numbers still held by a live session after the counter wraps, so one
  // viewer's traffic can never reach another.
  std::uint32_t sid = live.next_sid;
  while (live.sessions.count(sid)) sid = sid == UINT32_MAX ? 1 : sid + 1;
  // Numbering wraps from UINT32_MAX to 1, so 0 is never handed out after a wrap.
  live.next_sid = sid == UINT32_MAX ? 1 : sid + 1;
  // A session whose host is not online is stored but is not tied to any host entry, so no host's
  // replacement or unregister ends it.
  if (auto h = live.online_hosts.find(session.host_id); h != live.online_hosts.end()) h->second.sids.insert(sid);
  live.sessions.emplace(sid, std::move(session));
  return sid;
}

std::optional<Session> remove_session(RendezvousState& state, std::uint32_t sid,
                                      const std::optional<std::string>& owner) {
  std::lock_guard lock(state.live_mu);
  auto& live = state.live;
  auto it = live.sessions.find(sid);
  if (it == live.sessions.end()) return std::nullopt;
  // A host may only remove its own sessions. A sid that belongs to another host looks the same as
  // a missing one.
  if (owner && it->second.host_id != *owner) return std::nullopt;
  Session s = std::move(it->second);
  live.sessions.erase(it);
  // Keeps the host's sid set in step with the sessions map.
  if (auto h = live.online_hosts.find(s.host_id); h != live.online_hosts.end()) h->second.sids.erase(sid);
  return s;
}

std::optional<ActivatedViewer> activate_session(RendezvousState& state, std::uint32_t sid,
                                                const std::string& host_id) {
  std::lock_guard lock(state.live_mu);
  auto it = state.live.sessions.find(sid);
  if (it == state.live.sessions.end() || it->second.host_id != host_id) return std::nullopt;
  it->second.active = true;
  // Once active, the session is passed over by await_verdict_locked and take_auth_turn.
  it->second.started = state.now_unix();
  return ActivatedViewer{it->second.sender, it->second.viewer_ip};
}

std::optional<SocketSender> challenge_session(RendezvousState& state, std::uint32_t sid,
                                              const std::string& host_id) {
  std::lock_guard lock(state.live_mu);
  auto it = state.live.sessions.find(sid);
  if (it == state.live.sessions.end() || it->second.host_id != host_id) return std::nullopt;
  // challenged stays set from now on, while awaiting_auth is cleared by the next take_auth_turn.
  it->second.awaiting_auth = true;
  it->second.challenged = true;
  return it->second.sender;
}

void await_verdict(RendezvousState& state, std::uint32_t sid, const Session& s) {
  std::lock_guard lock(state.live_mu);
  await_verdict_locked(state, sid, s);
}

std::optional<std::string> take_awaited_verdict(RendezvousState& state, const std::string& host_id,
                                                std::uint32_t sid) {
  std::lock_guard lock(state.live_mu);
  return state.live.verdicts.take(host_id, sid, state.clock->now());
}

std::optional<std::string> take_owed_verdict(RendezvousState& state, const std::string& host_id,
                                             std::uint32_t sid) {
  std::lock_guard lock(state.live_mu);
  // A sid held by a live session now belongs to a newer viewer, so the old verdict is not handed
  // out under it.
  if (state.live.sessions.count(sid)) return std::nullopt;
  return state.live.verdicts.take(host_id, sid, state.clock->now());
}

bool take_auth_turn(RendezvousState& state, std::uint32_t sid) {
  std::lock_guard lock(state.live_mu);
  auto it = state.live.sessions.find(sid);
  // Refused when expect has no room: awaiting_auth then stays set, so a later auth from the viewer
  // can try again.
  if (it == state.live.sessions.end() || it->second.active || !it->second.awaiting_auth) return false;
  // Its verdict is held for from now on; without room for it the auth does not go.
  if (!state.live.verdicts.expect(it->second.host_id, sid, it->second.viewer_ip, state.clock->now())) return false;
  it->second.awaiting_auth = false;
  return true;
}

std::optional<SocketSender> active_session_sender(RendezvousState& state, std::uint32_t sid,
                                                  const std::string& host_id) {
  std::lock_guard lock(state.live_mu);
  auto it = state.live.sessions.find(sid);
  if (it == state.live.sessions.end() || it->second.host_id != host_id || !it->second.active) return std::nullopt;
  return it->second.sender;
}

std::optional<SocketSender> host_sender(RendezvousState& state, const std::string& host_id) {
  std::lock_guard lock(state.live_mu);
  auto it = state.live.online_hosts.find(host_id);
  if (it == state.live.online_hosts.end()) return std::nullopt;
  return it->second.sender;
}

bool note_connect_attempt(RendezvousState& state, const std::string& ip) {
  std::lock_guard lock(state.live_mu);
  return state.live.attempts.note(ip, state.clock->now());
}

std::string make_direct_token() { return protocol::random_hex(32); }

bool is_direct_token(RendezvousState& state, const std::string& host_id, std::string_view token) {
  std::lock_guard lock(state.live_mu);
  auto it = state.live.online_hosts.find(host_id);
  if (it == state.live.online_hosts.end()) return false;
  const std::string& ours = it->second.direct_token;
  // A host put online without a direct token accepts no token at all.
  return !ours.empty() && protocol::constant_time_equal(ours, token);
}

bool note_direct_attempt(RendezvousState& state, const std::string& host_id, const std::string& far_end,
                         const std::string& ip) {
  // Windows are kept per host and per far-end address, so far ends of one host are counted apart.
  const std::string key = host_id + " " + address_key(far_end);
  std::lock_guard lock(state.live_mu);
  const auto now = state.clock->now();
  // A far end refused spends nothing of its host's address.
  return state.live.direct_attempts.note(key, now) && state.live.direct_by_address.note(ip, now);
}

}  // namespace lw::server
