#include "p2p/channel_sign_in.h"

#include <array>

#include <openssl/crypto.h>

#include "core/utf8.h"
#include "platform/random.h"
#include "protocol/codec.h"
#include "protocol/direct_sign_in.h"
#include "protocol/hashes.h"
#include "protocol/host_id.h"
#include "protocol/spake2.h"

namespace lw::p2p {

namespace {

namespace spake2 = protocol::spake2;
namespace dv = protocol::direct_viewer;

// A window's texts before sign-in are a few hundred bytes; a larger one is
// read as none, whatever it holds.
constexpr std::size_t kMaxBeforeSignIn = 4096;

void wipe(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

// The window's text before sign-in, read as the server would read it (one
// reader of the wire); nothing when it is no such message.
std::optional<protocol::DirectViewer> message_of(std::string_view text) {
  if (text.size() > kMaxBeforeSignIn) return std::nullopt;
  auto decoded = protocol::decode_direct_viewer(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// The auth the host takes, written afresh; the proofs it was made of are wiped.
std::string auth_text(std::string proof, std::optional<std::string> second_factor) {
  protocol::ViewerControl auth{protocol::viewer_control::Auth{std::move(proof), std::move(second_factor)}};
  std::string text = protocol::encode(auth);
  auto& written = std::get<protocol::viewer_control::Auth>(auth);
  wipe(written.proof);
  if (written.second_factor_proof) wipe(*written.second_factor_proof);
  return text;
}

// An auth that matches no password: the host counts it as a wrong one.
std::string failing_auth() { return auth_text("", std::nullopt); }

std::string refusal(std::string_view message) {
  return protocol::encode(protocol::ServerToViewer{protocol::server_to_viewer::Error{std::string(message)}});
}

// The scalar of an answer for no password: 48 random bytes reduced, without bias.
spake2::Scalar random_scalar() {
  std::array<std::uint8_t, 48> bytes{};
  platform::system_random(bytes);
  return spake2::reduce_scalar(bytes);
}

}  // namespace

ChannelSignIn::Answer::~Answer() {
  wipe(secret);
  OPENSSL_cleanse(&outcome, sizeof outcome);
}

ChannelSignIn::ChannelSignIn(std::string host_id, HostSignIn host, std::chrono::milliseconds confirmation_wait,
                             std::string direct_token, std::string far_end)
    : host_id_(protocol::reduce_host_id(host_id)),
      direct_token_(std::move(direct_token)),
      far_end_(std::move(far_end)),
      host_(std::move(host)),
      confirmation_wait_(confirmation_wait) {}

bool ChannelSignIn::challenged() const { return phase_ == Phase::Challenged || phase_ == Phase::Answered; }

std::optional<ChannelSignIn::Clock::time_point> ChannelSignIn::confirmation_due() const {
  return phase_ == Phase::Answered ? due_ : std::nullopt;
}

std::optional<std::string> ChannelSignIn::give_up() {
  if (phase_ != Phase::Answered) return std::nullopt;
  return failed().to_server;
}

void ChannelSignIn::from_server(std::string_view text) {
  // Only a challenge or an admission changes anything, and only before sign-in.
  if (phase_ != Phase::AwaitChallenge && phase_ != Phase::Challenged) return;
  auto m = protocol::decode_server_to_viewer(text);
  if (!m) return;
  if (std::holds_alternative<protocol::server_to_viewer::Accepted>(*m)) {
    phase_ = Phase::SignedIn;  // a host that let the window in without a password
    return;
  }
  auto* challenge = std::get_if<protocol::server_to_viewer::Challenge>(&*m);
  if (!challenge || phase_ != Phase::AwaitChallenge) return;
  salt_ = std::move(challenge->salt);
  nonce_ = std::move(challenge->nonce);
  two_factor_ = challenge->two_factor;
  phase_ = Phase::Challenged;
}

ChannelSignIn::Step ChannelSignIn::from_viewer(std::string text, const std::optional<VerifiedCertificates>& channel,
                                               Clock::time_point now) {
  // Once signed in, what the window sends is its own; the server reads it.
  if (phase_ == Phase::SignedIn) return {utf8::sanitize(text), std::nullopt, false};
  if (phase_ == Phase::Ended) return {};
  // Before that, nothing passes as it came: only what was read here, written afresh.
  auto m = message_of(text);
  switch (phase_) {
    case Phase::AwaitConnect: {
      const auto* connect = m ? std::get_if<protocol::viewer_control::Connect>(&*m) : nullptr;
      if (!connect) return ended(refusal("expected connect"));
      if (host_id_.empty() || protocol::reduce_host_id(connect->id) != host_id_) return ended(refusal(kOnlyThisHost));
      phase_ = Phase::AwaitChallenge;
      protocol::viewer_control::Connect ours{host_id_};
      // Where the viewer comes from, in the host's own words: the server
      // takes it only with the token of this host's connection.
      if (!direct_token_.empty() && !far_end_.empty()) {
        ours.direct_token = direct_token_;
        ours.far_end = far_end_;
      }
      return {protocol::encode(protocol::ViewerControl{std::move(ours)}), std::nullopt, false};
    }
    case Phase::AwaitChallenge:
    case Phase::Challenged:
      // Whatever else it is (a proof of the password, however wrapped, or
      // anything unread), it is refused before anything is checked or counted.
      if (!m) return refused(kUpdateToConnectDirectly);
      if (const auto* pake = std::get_if<dv::Pake>(&*m); pake && phase_ == Phase::Challenged)
        return answer_share(pake->share, channel, now);
      return {};  // a connect again, or a step that has nothing to answer yet
    case Phase::Answered: {
      // The window sends nothing but its confirmation meanwhile.
      auto* confirmation = m ? std::get_if<dv::PakeConfirm>(&*m) : nullptr;
      if (!confirmation) return failed();
      return confirm(confirmation->index, confirmation->confirm, confirmation->second_factor_proof);
    }
    case Phase::SignedIn:
    case Phase::Ended:
      break;
  }
  return {};
}

ChannelSignIn::Step ChannelSignIn::answer_share(const std::string& share_hex,
                                                const std::optional<VerifiedCertificates>& channel,
                                                Clock::time_point now) {
  // Counted before anything is made of the share: even a refusal of it tells
  // its sender something about its guess.
  if (!host_.count_exchange) return refused(kNoExchangeCounted);
  if (auto counted = host_.count_exchange(nonce_); !counted) {
    // Refused at the host's limit: an auth that matches nothing goes to the
    // server too, so that the host's refusal reaches the audit.
    Step step = refused(counted.error());
    step.to_server = failing_auth();
    return step;
  }
  phase_ = Phase::Answered;
  const auto share = protocol::bytes_from_hex(share_hex, spake2::kShareBytes);
  if (!share || !channel) return failed();
  std::vector<std::string> secrets = host_.password_secrets ? host_.password_secrets(salt_) : std::vector<std::string>{};
  // Every one is wiped, those beyond the answers too.
  struct WipeSecrets {
    std::vector<std::string>& secrets;
    ~WipeSecrets() {
      for (std::string& secret : secrets) wipe(secret);
    }
  } wipe_secrets{secrets};
  // The window's certificate is this end's remote one.
  const auto context = protocol::direct_sign_in_context(channel->remote, channel->local, nonce_);
  protocol::direct_host::PakeReply reply;
  answers_.clear();
  for (std::size_t i = 0; i < protocol::kDirectSignInAnswers; ++i) {
    Answer answer;
    if (i < secrets.size()) answer.secret = secrets[i];
    auto w = answer.secret.empty() ? random_scalar() : protocol::direct_password_scalar(answer.secret);
    auto party = spake2::Party::start(spake2::Role::B, w);
    OPENSSL_cleanse(w.data(), w.size());
    if (!party) return failed();
    auto outcome = party->finish(*share, context.view());
    if (!outcome) return failed();  // not a point, or one made to cancel the mask
    reply.answers.push_back({protocol::hex_lower(party->share()), protocol::hex_lower(outcome->confirm_b)});
    answer.outcome = *outcome;
    OPENSSL_cleanse(&*outcome, sizeof *outcome);
    answers_.push_back(std::move(answer));
  }
  due_ = now + confirmation_wait_;
  return {std::nullopt, protocol::encode(protocol::DirectHost{std::move(reply)}), false};
}

ChannelSignIn::Step ChannelSignIn::confirm(std::uint32_t index, const std::string& confirm_hex,
                                           const std::optional<std::string>& second_factor) {
  if (index >= answers_.size()) return failed();
  const Answer& answer = answers_[index];
  std::string expected = protocol::hex_lower(answer.outcome.confirm_a);
  const bool confirmed = !answer.secret.empty() && protocol::constant_time_equal(expected, confirm_hex);
  wipe(expected);
  if (!confirmed) return failed();
  // The window's second-factor proof is bound to this run's key; the host takes
  // the plain one it stands for. One that stands for none goes on as it came
  // and fails there.
  std::optional<std::string> plain_second;
  if (two_factor_ && second_factor) {
    plain_second = *second_factor;
    auto candidates = host_.second_factor_proofs ? host_.second_factor_proofs(answer.secret, nonce_)
                                                 : std::vector<std::string>{};
    for (std::string& candidate : candidates) {
      std::string bound = protocol::bound_second_factor_proof(answer.outcome.ke, candidate);
      const bool match = protocol::constant_time_equal(bound, *second_factor);
      wipe(bound);
      if (match) {
        wipe(*plain_second);
        plain_second = candidate;
        break;
      }
    }
    for (std::string& candidate : candidates) wipe(candidate);
  }
  std::string proof = protocol::viewer_proof(answer.secret, nonce_);
  // The password is proved; a second factor still to be checked keeps the
  // count until the host has judged it, so that each code checked is one
  // counted try.
  if (two_factor_) {
    if (host_.await_second_factor) host_.await_second_factor(nonce_);
  } else if (host_.take_back_exchange) {
    host_.take_back_exchange(nonce_);
  }
  phase_ = Phase::SignedIn;
  answers_.clear();
  due_.reset();
  return {auth_text(std::move(proof), std::move(plain_second)), std::nullopt, false};
}

ChannelSignIn::Step ChannelSignIn::ended(std::string to_viewer) {
  phase_ = Phase::Ended;
  answers_.clear();
  due_.reset();
  return {std::nullopt, std::move(to_viewer), true};
}

ChannelSignIn::Step ChannelSignIn::refused(std::string_view message) { return ended(refusal(message)); }

// The exchange stays counted; the auth that fails it at the host goes in its
// place, and nothing the window sends goes on after it.
ChannelSignIn::Step ChannelSignIn::failed() {
  phase_ = Phase::Ended;
  answers_.clear();
  due_.reset();
  return {failing_auth(), std::nullopt, false};
}

}  // namespace lw::p2p
