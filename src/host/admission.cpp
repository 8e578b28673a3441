#include "host/admission.h"

#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/log.h"
#include "core/utf8.h"
#include "host/two_factor.h"
#include "protocol/hashes.h"

namespace lw::host {

namespace hts = protocol::host_to_server;
namespace sth = protocol::server_to_host;
namespace vi = protocol::viewer_input;

namespace {

auto log() { return lw::logger("ostrane_host"); }

hts::Reject reject(std::uint32_t sid, std::string_view reason) { return {sid, std::string(reason)}; }

std::size_t recent_failures(HostSession& s) { return s.failures->recent(s.clock->now()); }

protocol::host_event::HostOptions host_options_of(const HostConfig& c, std::optional<std::string> error) {
  return {c.blank_screen_on_connect, c.lock_after_disconnect, true, true, std::move(error)};
}

// The second factor for an answer whose password proof matched `secret`. A
// consumed code counts as used in memory at once, so it is refused from the
// next proof on, and its save to the file follows off the session loop (a
// failed save is the saver's to say and to try again).
bool second_factor_passes(HostSession& s, const std::string& secret, const std::string& nonce,
                          const std::optional<std::string>& proof) {
  {
    std::lock_guard lock(s.config->mu);
    if (!s.config->value.two_factor) return true;
  }
  if (!proof) return false;
  return s.config_saver->change([&](HostConfig& c) {
    return c.two_factor && verify_second_factor(*c.two_factor, secret, nonce, *proof, unix_time_secs(*s.clock));
  });
}

// The verdict owed when a challenge ends with no auth (its viewer left, or the
// server connection was lost): an exchange counted ahead and not passed is a
// wrong password, and one refused at the limit is a refusal; the server
// audits either once it hears the verdict, though the viewer is gone.
std::optional<std::string_view> verdict_of_the_end(HostSession& s, std::uint32_t sid,
                                                   const PendingChallenge& challenge) {
  switch (s.failures->settle(challenge.nonce)) {
    case FailureCount::Ahead::Standing:
    case FailureCount::Ahead::AwaitingCode:
      s.status.send(status::AuthFailed{sid, challenge.ip});
      return kRejectWrongPassword;
    case FailureCount::Ahead::Refused:
      return kRejectTooMany;
    case FailureCount::Ahead::None:
    case FailureCount::Ahead::TakenBack:
      break;
  }
  return std::nullopt;
}

Replies on_registered(HostSession& s, sth::Registered m) {
  log()->info("registered as {}", lw::printable(m.id));
  // Kept for this run even when the save fails, and written once it can be:
  // the server knows the host by it now.
  s.config_saver->change([&](HostConfig& c) {
    if (c.id == m.id) return false;
    c.id = m.id;
    return true;
  });
  s.status.send(status::Registered{std::move(m.id), s.connected_url, m.direct_token.value_or("")});
  // What earlier connections could not say follows, from the session loop.
  return {};
}

// Pending challenges, bounded in number and in time. The server decides how
// many incoming it sends, and with what address in them.

// The address as it is kept and shown: never longer than an address.
std::string cut_address(std::string_view ip) { return utf8::truncate_bytes(ip, kAddressMaxBytes); }

// Ends a challenge that got no auth in time: the verdict owed on an exchange
// counted under it, else `otherwise` when there is one to say.
void end_challenge(HostSession& s, std::map<std::uint32_t, PendingChallenge>::iterator it, Replies& replies,
                   std::optional<std::string_view> otherwise) {
  if (auto reason = verdict_of_the_end(s, it->first, it->second)) replies.push_back(verdict(s, it->first, *reason));
  else if (otherwise) replies.push_back(reject(it->first, *otherwise));
  s.pending_challenges.erase(it);
}

// Before a challenge for `sid` from `ip` is kept: those past their time go
// (their viewers' sessions are over at the server). While the table is full,
// the address that holds the most (the newcomer's counted too) gives up its
// oldest, and that viewer hears why; one source's flood pushes out its own.
Replies make_room_for_challenge(HostSession& s, std::uint32_t sid, std::string_view ip) {
  Replies replies;
  const auto now = s.clock->now();
  for (auto it = s.pending_challenges.begin(); it != s.pending_challenges.end();) {
    auto next = std::next(it);
    if (now - it->second.created >= kChallengeTimeout) end_challenge(s, it, replies, std::nullopt);
    it = next;
  }
  if (s.pending_challenges.contains(sid)) return replies;  // replaced, not added
  while (s.pending_challenges.size() >= kPendingChallengesKept) {
    using Entry = std::map<std::uint32_t, PendingChallenge>::iterator;
    struct Source {
      std::size_t held = 0;
      std::optional<Entry> oldest;
    };
    std::map<std::string_view, Source> sources;
    sources[ip].held = 1;
    for (auto it = s.pending_challenges.begin(); it != s.pending_challenges.end(); ++it) {
      Source& source = sources[it->second.ip];
      ++source.held;
      if (!source.oldest || it->second.created < (*source.oldest)->second.created) source.oldest = it;
    }
    const Source* most = nullptr;
    for (const auto& [address, source] : sources) {
      if (!source.oldest) continue;  // the newcomer's alone
      if (!most || source.held > most->held ||
          (source.held == most->held && (*source.oldest)->second.created < (*most->oldest)->second.created))
        most = &source;
    }
    end_challenge(s, *most->oldest, replies, kRejectBusy);
  }
  return replies;
}

Replies on_incoming(HostSession& s, sth::Incoming m) {
  if (recent_failures(s) >= kFailureLimit) return {reject(m.sid, kRejectTooMany)};
  std::string salt;
  bool has_password = false;
  {
    std::lock_guard lock(s.secrets->mu);
    salt = s.secrets->value.salt;
    has_password = !s.secrets->value.accepted.empty();
  }
  if (!has_password) return {reject(m.sid, kRejectNoPassword)};
  std::string ip = cut_address(m.ip);
  Replies replies = make_room_for_challenge(s, m.sid, ip);
  std::string nonce = protocol::random_hex(kNonceBytes);
  s.pending_challenges[m.sid] = PendingChallenge{nonce, ip, s.clock->now()};
  s.status.send(status::Incoming{m.sid, std::move(ip)});
  bool two_factor = false;
  {
    std::lock_guard lock(s.config->mu);
    two_factor = s.config->value.two_factor.has_value();
  }
  replies.push_back(hts::Challenge{m.sid, std::move(salt), std::move(nonce), two_factor});
  return replies;
}

Replies on_auth(HostSession& s, sth::Auth m) {
  auto it = s.pending_challenges.find(m.sid);
  if (it == s.pending_challenges.end()) return {};
  PendingChallenge challenge = std::move(it->second);
  s.pending_challenges.erase(it);

  // An exchange over a direct channel was counted before it was answered. One
  // refused at the limit is judged on nothing and counted as nothing: it is a
  // refusal, not a wrong password. One that stands was never confirmed and is
  // this failure already, whatever auth came. One whose confirmation checked
  // out (its code still to be checked, or none to follow) is judged on its
  // proofs alone, under the try it was counted as. A proof with nothing
  // counted for it (a relayed one) is counted as a wrong password in the same
  // step as it is held against the limit, as an exchange is, so that no guess
  // by another way passes the limit meanwhile; at the limit it is a refusal.
  auto ahead = s.failures->ahead_of(challenge.nonce);
  if (ahead == FailureCount::Ahead::None) {
    if (s.failures->count_to_judge(challenge.nonce, s.clock->now())) ahead = FailureCount::Ahead::AwaitingCode;
    else ahead = FailureCount::Ahead::Refused;
  }
  if (ahead == FailureCount::Ahead::Refused) {
    (void)s.failures->settle(challenge.nonce);
    return {verdict(s, m.sid, kRejectTooMany)};
  }
  bool passed = false;
  bool ask_to_accept = false;
  std::optional<AcceptedSecret> matched;
  if (ahead != FailureCount::Ahead::Standing) {
    {
      std::lock_guard lock(s.secrets->mu);
      matched = match_proof(s.secrets->value, challenge.nonce, m.proof);
      ask_to_accept = s.secrets->value.ask_to_accept;
    }
    passed = matched && second_factor_passes(s, matched->secret, challenge.nonce, m.second_factor_proof);
  }
  (void)s.failures->settle(challenge.nonce, passed);
  if (!passed) {
    if (ahead == FailureCount::Ahead::TakenBack) s.failures->count(s.clock->now());
    s.status.send(status::AuthFailed{m.sid, challenge.ip});
    return {verdict(s, m.sid, kRejectWrongPassword)};
  }
  if (matched->permanent || !ask_to_accept) return start_viewer_session(s, m.sid, std::move(challenge.ip));
  if (!s.approvals_answered) {
    // The request is still told (the host's user sees who asked), and the
    // viewer hears at once what the time-out would have told it.
    s.status.send(status::ApprovalRequest{m.sid, std::move(challenge.ip)});
    s.status.send(status::SessionEnded{m.sid});
    return {verdict(s, m.sid, kRejectNoAnswer)};
  }
  s.pending_approvals[m.sid] = PendingApproval{challenge.ip, s.clock->now()};
  s.status.send(status::ApprovalRequest{m.sid, std::move(challenge.ip)});
  return {};
}

// The options apply at once; the viewer's answer waits for the save, so it
// can tell when the settings could not be kept.
Replies on_set_host_options(HostSession& s, std::uint32_t sid, const vi::SetHostOptions& m) {
  s.config_saver->change(
      [&](HostConfig& c) {
        c.blank_screen_on_connect = m.blank_screen_on_connect;
        c.lock_after_disconnect = m.lock_after_disconnect;
        return true;
      },
      [config = s.config, outgoing = s.outgoing, sid](const Result<void>& saved) {
        std::optional<std::string> error;
        if (!saved) error = "Could not save host security settings: " + saved.error();
        protocol::HostEvent answer;
        {
          std::lock_guard lock(config->mu);
          answer = host_options_of(config->value, std::move(error));
        }
        outgoing.send(screen::OutgoingItem::event_for(sid, std::move(answer)));
      });
  return {};
}

// What an input command holds: its texts, and a little for the rest.
template <class T>
std::size_t input_bytes(const T& msg) {
  if constexpr (requires { msg.text; }) return kInputCommandOverhead + msg.text.size();
  else if constexpr (requires { msg.key; }) return kInputCommandOverhead + msg.code.size() + msg.key.size();
  else if constexpr (requires { msg.name; }) return kInputCommandOverhead + msg.name.size();
  else return kInputCommandOverhead;
}

Replies on_from_viewer(HostSession& s, sth::FromViewer m) {
  if (!s.active_sids->contains(m.sid)) return {};
  const std::uint32_t sid = m.sid;
  return std::visit(
      [&](auto&& msg) -> Replies {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, vi::Ack>) {
          s.video.send(screen::video_command::Ack{sid, msg.seq});
        } else if constexpr (std::is_same_v<T, vi::Refresh>) {
          s.video.send(screen::video_command::Refresh{sid});
        } else if constexpr (std::is_same_v<T, vi::SelectMonitor>) {
          s.video.send(screen::video_command::SelectMonitor{msg.index});
        } else if constexpr (std::is_same_v<T, vi::GetHostOptions>) {
          std::lock_guard lock(s.config->mu);
          return {hts::ToViewer{sid, host_options_of(s.config->value, std::nullopt)}};
        } else if constexpr (std::is_same_v<T, vi::SetHostOptions>) {
          return on_set_host_options(s, sid, msg);
        } else {
          auto ticket = s.input_budget.try_take(input_bytes(msg));
          if (!ticket) {
            log()->warn("viewer {} sends input faster than it can be applied; dropping some", sid);
            return {};
          }
          s.input.send(screen::input_command::Input{sid, std::move(msg), std::move(*ticket)});
        }
        return {};
      },
      std::move(m.msg));
}

Replies on_viewer_left(HostSession& s, sth::ViewerLeft m) {
  Replies replies;
  if (auto it = s.pending_challenges.find(m.sid); it != s.pending_challenges.end()) {
    if (auto reason = verdict_of_the_end(s, m.sid, it->second)) replies.push_back(verdict(s, m.sid, *reason));
    s.pending_challenges.erase(it);
  }
  if (s.pending_approvals.erase(m.sid) > 0) s.status.send(status::SessionEnded{m.sid});
  if (s.active_sids->contains(m.sid)) end_viewer_session(s, m.sid);
  return replies;
}

}  // namespace

std::string os_text() {
#if defined(__x86_64__)
  constexpr const char* arch = "x86_64";
#elif defined(__aarch64__)
  constexpr const char* arch = "aarch64";
#elif defined(__i386__)
  constexpr const char* arch = "x86";
#else
  constexpr const char* arch = "unknown";
#endif
  return std::string("linux ") + arch;
}

Replies handle_server_message(HostSession& session, protocol::ServerToHost message) {
  return std::visit(
      [&](auto&& m) -> Replies {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, sth::Registered>) {
          return on_registered(session, std::move(m));
        } else if constexpr (std::is_same_v<T, sth::Error>) {
          session.status.send(status::Error{utf8::truncate_chars(m.message, kServerErrorMaxChars)});
          return {};
        } else if constexpr (std::is_same_v<T, sth::Incoming>) {
          return on_incoming(session, std::move(m));
        } else if constexpr (std::is_same_v<T, sth::Auth>) {
          return on_auth(session, std::move(m));
        } else if constexpr (std::is_same_v<T, sth::FromViewer>) {
          return on_from_viewer(session, std::move(m));
        } else if constexpr (std::is_same_v<T, sth::ViewerLeft>) {
          return on_viewer_left(session, m);
        } else {
          static_assert(std::is_same_v<T, sth::Pong>);
          return {};
        }
      },
      std::move(message));
}

protocol::HostToServer verdict(HostSession& s, std::uint32_t sid, std::string_view reason) {
  s.verdicts.hold(sid, std::string(reason));
  return reject(sid, reason);
}

Replies start_viewer_session(HostSession& s, std::uint32_t sid, std::string ip) {
  s.active_sids->insert(sid);
  s.viewer_addresses[sid] = ip;
  screen::FrameSize size = s.geometry->frame_size();
  std::string name;
  {
    std::lock_guard lock(s.config->mu);
    name = s.config->value.name;
  }
  s.video.send(screen::video_command::AddViewer{sid});
  s.status.send(status::SessionStarted{sid, std::move(ip)});
  return {hts::Accept{sid, size.width, size.height, std::move(name), os_text()}};
}

void end_viewer_session(HostSession& s, std::uint32_t sid) {
  // Only the run task changes the set, so the two steps cannot be split by another change.
  bool removed = s.active_sids->erase(sid);
  if (removed && s.active_sids->empty()) {
    bool lock_after = false;
    {
      std::lock_guard lock(s.config->mu);
      lock_after = s.config->value.lock_after_disconnect;
    }
    if (lock_after && s.lock_workstation) s.lock_workstation();
  }
  s.viewer_addresses.erase(sid);
  s.video.send(screen::video_command::RemoveViewer{sid});
  s.input.send(screen::input_command::ViewerLeft{sid});
  s.status.send(status::SessionEnded{sid});
}

void reset_viewer_sessions(HostSession& s) {
  // What the connection did not confirm, and the verdict on an exchange
  // counted ahead under one of its challenges (which stays counted), go to
  // the server once the next connection is registered.
  s.verdicts.connection_ended();
  for (const auto& [sid, challenge] : s.pending_challenges) {
    if (auto reason = verdict_of_the_end(s, sid, challenge)) s.verdicts.owe(sid, std::string(*reason));
  }
  s.pending_challenges.clear();
  // The shell may still show a prompt for these; a stale "accept" must not
  // later admit another viewer that the next connection numbers the same.
  auto approvals = std::exchange(s.pending_approvals, {});
  for (const auto& [sid, approval] : approvals) s.status.send(status::SessionEnded{sid});
  for (std::uint32_t sid : s.active_sids->snapshot()) end_viewer_session(s, sid);
}

Replies answer_approval(HostSession& s, std::uint32_t sid, bool accept) {
  auto it = s.pending_approvals.find(sid);
  if (it == s.pending_approvals.end()) return {};
  std::string ip = std::move(it->second.ip);
  s.pending_approvals.erase(it);
  if (accept) return start_viewer_session(s, sid, std::move(ip));
  return {verdict(s, sid, kRejectDeclined)};
}

Replies expire_pending_approvals(HostSession& s) {
  auto now = s.clock->now();
  Replies replies;
  for (auto it = s.pending_approvals.begin(); it != s.pending_approvals.end();) {
    if (now - it->second.created > kApprovalTimeout) {
      std::uint32_t sid = it->first;
      it = s.pending_approvals.erase(it);
      s.status.send(status::SessionEnded{sid});
      replies.push_back(verdict(s, sid, kRejectNoAnswer));
    } else {
      ++it;
    }
  }
  return replies;
}

}  // namespace lw::host
