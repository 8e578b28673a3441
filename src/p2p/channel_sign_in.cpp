#include "p2p/channel_sign_in.h"

#include <array>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "platform/random.h"
#include "protocol/codec.h"
#include "protocol/direct_sign_in.h"
#include "protocol/hashes.h"
#include "protocol/host_id.h"
#include "protocol/spake2.h"

namespace lw::p2p {

namespace {

namespace spake2 = protocol::spake2;
using Json = nlohmann::ordered_json;

// The texts looked at here are a few hundred bytes; larger ones are not read.
constexpr std::size_t kMaxLookedAt = 4096;

// The text as a JSON object with a text `t`; null otherwise (any bytes may come).
Json message_of(std::string_view text) {
  if (text.size() > kMaxLookedAt) return nullptr;
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return nullptr;
  const auto t = j.find("t");
  if (t == j.end() || !t->is_string()) return nullptr;
  return j;
}

std::string type_of(const Json& m) { return m.is_null() ? std::string() : m["t"].get<std::string>(); }

std::string text_member(const Json& j, const char* name) {
  const auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string auth_text(std::string proof, std::optional<std::string> second_factor) {
  return protocol::encode(protocol::ViewerControl{protocol::viewer_control::Auth{std::move(proof), std::move(second_factor)}});
}

// An auth that matches no password: the host counts it as a wrong one.
std::string failing_auth() { return auth_text("", std::nullopt); }

std::string refusal(std::string_view message) {
  return protocol::encode(protocol::ServerToViewer{protocol::server_to_viewer::Error{std::string(message)}});
}

void wipe(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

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

ChannelSignIn::ChannelSignIn(std::string host_id, HostSignIn host, std::chrono::milliseconds confirmation_wait)
    : host_id_(protocol::reduce_host_id(host_id)), host_(std::move(host)), confirmation_wait_(confirmation_wait) {}

std::optional<ChannelSignIn::Clock::time_point> ChannelSignIn::confirmation_due() const {
  return phase_ == Phase::Answered ? due_ : std::nullopt;
}

std::optional<std::string> ChannelSignIn::give_up() {
  if (phase_ != Phase::Answered) return std::nullopt;
  return failed().to_server;
}

void ChannelSignIn::from_server(std::string_view text) {
  if (phase_ != Phase::AwaitChallenge) return;
  const Json m = message_of(text);
  if (type_of(m) != "challenge") return;
  salt_ = text_member(m, "salt");
  nonce_ = text_member(m, "nonce");
  const auto two_factor = m.find("two_factor");
  two_factor_ = two_factor != m.end() && two_factor->is_boolean() && two_factor->get<bool>();
  phase_ = Phase::Challenged;
}

ChannelSignIn::Step ChannelSignIn::from_viewer(std::string text, const std::optional<VerifiedCertificates>& channel,
                                               Clock::time_point now) {
  const Json m = message_of(text);
  const std::string t = type_of(m);
  switch (phase_) {
    case Phase::AwaitConnect: {
      if (t != "connect") return {std::nullopt, refusal("expected connect"), true};
      const auto id = m.find("id");
      if (id == m.end() || !id->is_string() || host_id_.empty() ||
          protocol::reduce_host_id(id->get<std::string>()) != host_id_)
        return {std::nullopt, refusal(kOnlyThisHost), true};
      phase_ = Phase::AwaitChallenge;
      return {std::move(text), std::nullopt, false};
    }
    case Phase::AwaitChallenge:
      if (t == "auth") return refused(kUpdateToConnectDirectly);
      if (t == "pake" || t == "pake_confirm") return {};  // nothing to answer yet
      return {std::move(text), std::nullopt, false};
    case Phase::Challenged:
      if (t == "auth") return refused(kUpdateToConnectDirectly);
      if (t == "pake") return answer_share(text_member(m, "share"), channel, now);
      if (t == "pake_confirm") return {};
      return {std::move(text), std::nullopt, false};
    case Phase::Answered: {
      if (t != "pake_confirm") return failed();  // the window sends nothing else meanwhile
      const auto index = m.find("index");
      const auto second = m.find("second_factor_proof");
      std::optional<std::string> second_factor;
      if (second != m.end() && second->is_string()) second_factor = second->get<std::string>();
      if (index == m.end() || !index->is_number_integer()) return failed();
      return confirm(index->get<int>(), text_member(m, "confirm"), second_factor);
    }
    case Phase::Done:
      if (t == "pake" || t == "pake_confirm") return {};
      return {std::move(text), std::nullopt, false};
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
  struct WipeSecrets {
    std::vector<std::string>& secrets;
    ~WipeSecrets() {
      for (std::string& secret : secrets) wipe(secret);
    }
  } wipe_secrets{secrets};
  if (secrets.size() > protocol::kDirectSignInAnswers) secrets.resize(protocol::kDirectSignInAnswers);
  // The window's certificate is this end's remote one.
  const auto context = protocol::direct_sign_in_context(channel->remote, channel->local, nonce_);
  Json answers = Json::array();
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
    answers.push_back(Json{{"share", protocol::hex_lower(party->share())},
                           {"confirm", protocol::hex_lower(outcome->confirm_b)}});
    answer.outcome = *outcome;
    OPENSSL_cleanse(&*outcome, sizeof *outcome);
    answers_.push_back(std::move(answer));
  }
  due_ = now + confirmation_wait_;
  return {std::nullopt, dump(Json{{"t", "pake_reply"}, {"answers", std::move(answers)}}), false};
}

ChannelSignIn::Step ChannelSignIn::confirm(int index, const std::string& confirm_hex,
                                           const std::optional<std::string>& second_factor) {
  if (index < 0 || static_cast<std::size_t>(index) >= answers_.size()) return failed();
  const Answer& answer = answers_[static_cast<std::size_t>(index)];
  const std::string expected = protocol::hex_lower(answer.outcome.confirm_a);
  if (answer.secret.empty() || !protocol::constant_time_equal(expected, confirm_hex)) return failed();
  // The window's second-factor proof is bound to this run's key; the host takes
  // the plain one it stands for. One that stands for none goes on as it came
  // and fails there.
  std::optional<std::string> plain_second;
  if (two_factor_ && second_factor) {
    plain_second = *second_factor;
    const auto candidates = host_.second_factor_proofs ? host_.second_factor_proofs(answer.secret, nonce_)
                                                       : std::vector<std::string>{};
    for (const std::string& candidate : candidates) {
      if (protocol::constant_time_equal(protocol::bound_second_factor_proof(answer.outcome.ke, candidate),
                                        *second_factor)) {
        plain_second = candidate;
        break;
      }
    }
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
  phase_ = Phase::Done;
  answers_.clear();
  due_.reset();
  return {auth_text(std::move(proof), std::move(plain_second)), std::nullopt, false};
}

ChannelSignIn::Step ChannelSignIn::refused(std::string_view message) {
  phase_ = Phase::Done;
  answers_.clear();
  due_.reset();
  return {std::nullopt, refusal(message), true};
}

ChannelSignIn::Step ChannelSignIn::failed() {
  phase_ = Phase::Done;
  answers_.clear();
  due_.reset();
  return {failing_auth(), std::nullopt, false};
}

}  // namespace lw::p2p
