#include "p2p/channel_proofs.h"

#include <nlohmann/json.hpp>

#include "protocol/hashes.h"

namespace lw::p2p {

namespace {

// A challenge or an auth is a few hundred bytes; larger texts are not read.
constexpr std::size_t kMaxLookedAt = 4096;

using Json = nlohmann::ordered_json;

// The text as a JSON object of type `t`; null otherwise (any bytes may come).
Json message_of(std::string_view text) {
  if (text.size() > kMaxLookedAt) return nullptr;
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return nullptr;
  const auto t = j.find("t");
  if (t == j.end() || !t->is_string()) return nullptr;
  return j;
}

std::string text_member(const Json& j, const char* name) {
  const auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void ChannelProofs::from_server(std::string_view text) {
  if (admitted_) return;
  const Json m = message_of(text);
  if (m.is_null()) return;
  const std::string t = m["t"].get<std::string>();
  if (t == "accepted") {
    admitted_ = true;
  } else if (t == "challenge") {
    salt_ = text_member(m, "salt");
    nonce_ = text_member(m, "nonce");
    challenged_ = true;
  }
}

std::string ChannelProofs::from_viewer(std::string text, const std::optional<VerifiedCertificates>& channel) const {
  if (admitted_ || !challenged_ || !channel || !expected_) return text;
  Json m = message_of(text);
  if (m.is_null() || m["t"] != "auth") return text;
  const std::string proof = text_member(m, "proof");
  if (proof.empty()) return text;
  for (const std::string& plain : expected_(salt_, nonce_)) {
    if (!protocol::constant_time_equal(protocol::channel_bound_proof(plain, channel->remote, channel->local), proof))
      continue;
    m["proof"] = plain;
    return m.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return text;
}

}  // namespace lw::p2p
