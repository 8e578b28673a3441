// The sign-in over a direct channel. The window (SPAKE2's party A) and the
// host's end of the channel (party B) prove to each other that they know the
// password, each with the confirmation of a run bound to the channel: its two
// DTLS certificates as each side verified them, and the challenge's nonce. A
// stranger who answers the window's offer, or who passes messages on between
// two channels of its own, learns nothing it can test passwords against.
//
// Every formula here is part of the wire contract: the viewer page computes the
// same (ui/sign-in.js).
#pragma once

#include <string>
#include <string_view>

#include "protocol/spake2.h"

namespace lw::protocol {

// The label of this use of SPAKE2: the additional data of every run, and the
// prefix of the password scalar's hash.
inline constexpr std::string_view kDirectSignInLabel = "lanternwick-direct-1";

// How many answers the host's end sends for one share: one per password it
// takes, padded with answers for no password, so that the count tells nothing.
inline constexpr std::size_t kDirectSignInAnswers = 2;

// The password scalar w of a password secret (password_secret(salt, password),
// what a password record stores): SHA-512 of the label, ":w:" and the secret,
// as a big-endian number modulo the group order.
spake2::Scalar direct_password_scalar(std::string_view secret);

// The identities and additional data of one run. Each identity is a side's
// certificate fingerprint as proofs name it ("sha-256 AB:CD:…"), a space and
// the challenge's nonce; the additional data is the label.
struct DirectSignInContext {
  std::string id_a;
  std::string id_b;
  std::string aad;

  spake2::Context view() const { return {id_a, id_b, aad}; }
};
DirectSignInContext direct_sign_in_context(std::string_view viewer_fingerprint, std::string_view host_fingerprint,
                                           std::string_view nonce);

// The second-factor proof as it crosses a direct channel, bound to the run's
// key: lower-case hex of HMAC-SHA256(Ke, second_factor_proof).
std::string bound_second_factor_proof(const spake2::Key& ke, std::string_view second_factor_proof);

}  // namespace lw::protocol
