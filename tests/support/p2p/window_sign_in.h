// The window's side of the sign-in over a direct channel, as the viewer page
// runs it, for tests and benchmarks of the host's end.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/direct_sign_in.h"
#include "protocol/hashes.h"
#include "protocol/spake2.h"

namespace lw::test {

class WindowSignIn {
 public:
  // `viewer_fingerprint` and `host_fingerprint` as this window's side of the
  // channel verified them.
  WindowSignIn(std::string_view salt, std::string_view password, std::string_view nonce,
               std::string_view viewer_fingerprint, std::string_view host_fingerprint)
      : secret_(protocol::password_secret(salt, password)),
        nonce_(nonce),
        context_(protocol::direct_sign_in_context(viewer_fingerprint, host_fingerprint, nonce)),
        party_(*protocol::spake2::Party::start(protocol::spake2::Role::A,
                                                protocol::direct_password_scalar(secret_))) {}

  // The window's share: {"t":"pake","share":…}.
  std::string share_text() const {
    return nlohmann::json{{"t", "pake"}, {"share", protocol::hex_lower(party_.share())}}.dump();
  }

  // The confirmation for the first answer of `reply` (a pake_reply) whose
  // confirmation checks out, with the second-factor `code` bound to that run;
  // nullopt when none does, as a window facing a stranger finds.
  std::optional<std::string> confirm_text(std::string_view reply, const std::optional<std::string>& code = {}) const {
    const auto m = nlohmann::json::parse(reply, nullptr, false);
    if (!m.is_object() || m.value("t", "") != "pake_reply" || !m.contains("answers") || !m["answers"].is_array())
      return std::nullopt;
    for (std::size_t i = 0; i < m["answers"].size(); ++i) {
      const auto& answer = m["answers"][i];
      if (!answer.is_object()) continue;
      const auto share = protocol::bytes_from_hex(answer.value("share", ""), protocol::spake2::kShareBytes);
      if (!share) continue;
      const auto outcome = party_.finish(*share, context_.view());
      if (!outcome || protocol::hex_lower(outcome->confirm_b) != answer.value("confirm", "")) continue;
      nlohmann::json second = nullptr;
      if (code) {
        second = protocol::bound_second_factor_proof(outcome->ke,
                                                     protocol::second_factor_proof(secret_, nonce_, *code));
      }
      return nlohmann::json{{"t", "pake_confirm"},
                            {"index", i},
                            {"confirm", protocol::hex_lower(outcome->confirm_a)},
                            {"second_factor_proof", second}}
          .dump();
    }
    return std::nullopt;
  }

  const std::string& secret() const { return secret_; }

 private:
  std::string secret_;
  std::string nonce_;
  protocol::DirectSignInContext context_;
  protocol::spake2::Party party_;
};

}  // namespace lw::test
