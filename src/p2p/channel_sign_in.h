// The host's end of a direct channel, between the viewer and the host's own
// server, until the session is admitted.
//
// The channel leads to this host only: the viewer's first text must be a
// connect naming this host's id; anything else is refused and the channel ends.
//
// Over the channel the window and this end prove to each other that they know
// the host's password with SPAKE2 (protocol/direct_sign_in.h), bound to the
// channel's two certificates and to the challenge's nonce:
//   server → viewer  challenge{salt, nonce, two_factor}    passed on, noted
//   viewer → here    pake{share}                           the window's share
//   here → viewer    pake_reply{answers: [{share, confirm}, …]}
//                    one answer per password the host takes (padded to a fixed
//                    count), each with this end's confirmation
//   viewer → here    pake_confirm{index, confirm, second_factor_proof}
//                    sent only once the window checked one of our confirmations;
//                    its second-factor proof is bound to that run's key
//   here → server    auth{proof, second_factor_proof}      the plain proofs the
//                    host and the server take
// The window sends nothing that depends on the password but its share before it
// has checked our confirmation, so a stranger in our place learns nothing it can
// test a password against.
//
// Each reply lets its receiver test the one guess its share was built from, so
// the exchange is counted as a wrong password at the host before the reply goes
// out, and taken back once the window's confirmation checks out; when the host
// asks for a second factor the count stands until the host has judged the code
// too, so that a code is checked only under a counted try. While the host's
// wrong passwords stand at their limit no reply goes out at all: the viewer
// hears the host's refusal, and an auth that matches nothing goes to the
// server, so that the host's refusal is audited. An
// exchange that is not confirmed (a wrong confirmation, a share that is no
// point or cancels a password's mask, the window gone, the wait over) stays
// counted, and an auth that matches nothing goes to the server in its place,
// once, so that the host rejects it and the server audits it. When none can go
// (the connection failed, the host's end stopped), the host rejects the
// exchange once it hears that its viewer left.
//
// Until the window is signed in, nothing it sends passes on as it came. Its
// texts are read with the protocol's own decoder (the server's reader of the
// wire), and only what was read goes on, written afresh: the connect, naming
// this host. The exchange's own texts are handled here. Any other text (a plain
// auth, or a proof bound to the channel, which windows of earlier releases
// send; a text too long, not JSON or not UTF-8, of no or an unknown type, with
// a member given twice) is refused with kUpdateToConnectDirectly before any
// proof is checked or anything counted, and the channel ends. Once the window
// confirmed the exchange (or the host let it in without one), what it sends
// is its own and passes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "p2p/dtls_fingerprint.h"
#include "protocol/spake2.h"

namespace lw::p2p {

// What the host's end may ask of the host agent. Each is called on the
// session's strand, so none may wait on a disk or the network.
struct HostSignIn {
  // The secrets (protocol::password_secret) of the passwords the host takes
  // for a challenge of `salt`, the permanent one first; none when `salt` is no
  // longer the host's own.
  std::function<std::vector<std::string>(std::string_view salt)> password_secrets;
  // The second-factor proofs the host would take now for a password's secret
  // and a nonce (every current code and unused recovery code); none when it
  // asks for no second factor.
  std::function<std::vector<std::string>(std::string_view secret, std::string_view nonce)> second_factor_proofs;
  // Counts the exchange under the challenge of `nonce` as a wrong password,
  // before this end answers it; an error, the sentence for the viewer, when the
  // host takes no more guesses now (nothing is counted then). Unset, no
  // exchange is answered.
  std::function<Result<void>(std::string_view nonce)> count_exchange;
  // The window's confirmation of the exchange under `nonce` checked out and
  // the host asks for no second factor: the count goes, before the proof it
  // stands for goes on to the host.
  std::function<void(std::string_view nonce)> take_back_exchange;
  // The window's confirmation checked out and a second factor is to be
  // checked: the count stands until the host has judged the code.
  std::function<void(std::string_view nonce)> await_second_factor;
};

// How long the window has to confirm after our answer went out.
inline constexpr std::chrono::seconds kConfirmationWait{15};

// What a viewer that asks this channel for another host hears before it ends.
inline constexpr std::string_view kOnlyThisHost = "This direct connection leads only to the host that answered it.";

// What a viewer that sends a proof of the password over the channel hears
// before it ends: a window of an earlier release, which cannot connect directly.
inline constexpr std::string_view kUpdateToConnectDirectly =
    "This window must be updated to connect directly. Update Lanternwick and connect again.";

// What a viewer hears when the host's end cannot count its exchange.
inline constexpr std::string_view kNoExchangeCounted = "This host takes no sign-in over a direct connection now.";

class ChannelSignIn {
 public:
  using Clock = std::chrono::steady_clock;

  // `confirmation_wait`: how long the window has to confirm after our answer.
  // With `direct_token` (what the server gave the host's connection) the
  // connect for the server names `far_end`, the address the channel's ICE
  // saw, as where the viewer comes from.
  ChannelSignIn(std::string host_id, HostSignIn host,
                std::chrono::milliseconds confirmation_wait = kConfirmationWait, std::string direct_token = {},
                std::string far_end = {});

  // What one viewer text leads to: a text for the server, an answer of this
  // end's own for the viewer, and whether the channel ends after both.
  struct Step {
    std::optional<std::string> to_server;
    std::optional<std::string> to_viewer;
    bool end = false;
  };

  // `channel`: the connection's verified certificates (the viewer's is the remote one).
  Step from_viewer(std::string text, const std::optional<VerifiedCertificates>& channel, Clock::time_point now);

  // A text from the server on its way to the viewer: a challenge is noted.
  void from_server(std::string_view text);

  // Whether the server's challenge has come (and the sign-in has not ended).
  bool challenged() const;
  // Whether the window is signed in: it confirmed the exchange, or the host
  // let it in without one.
  bool signed_in() const { return phase_ == Phase::SignedIn; }

  // When the window's confirmation is due, while one is awaited.
  std::optional<Clock::time_point> confirmation_due() const;

  // An answered exchange that will not be confirmed (the viewer went, or its
  // confirmation is overdue): the auth that fails it at the host, once.
  std::optional<std::string> give_up();

 private:
  // SignedIn: the window confirmed the exchange, or the host let it in
  // without one; Ended: refused, or its exchange failed.
  enum class Phase { AwaitConnect, AwaitChallenge, Challenged, Answered, SignedIn, Ended };
  // One answer's secret and the keys of its run, wiped when it goes.
  struct Answer {
    std::string secret;  // empty: an answer for no password
    protocol::spake2::Outcome outcome{};
    Answer() = default;
    Answer(Answer&&) noexcept = default;
    Answer& operator=(Answer&&) noexcept = default;
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer();
  };

  Step answer_share(const std::string& share_hex, const std::optional<VerifiedCertificates>& channel,
                    Clock::time_point now);
  Step confirm(std::uint32_t index, const std::string& confirm_hex, const std::optional<std::string>& second_factor);
  Step ended(std::string to_viewer);
  Step refused(std::string_view message);
  Step failed();

  std::string host_id_;
  std::string direct_token_;
  std::string far_end_;
  HostSignIn host_;
  std::chrono::milliseconds confirmation_wait_;
  Phase phase_ = Phase::AwaitConnect;
  std::string salt_;
  std::string nonce_;
  bool two_factor_ = false;
  std::vector<Answer> answers_;
  std::optional<Clock::time_point> due_;
};

}  // namespace lw::p2p
