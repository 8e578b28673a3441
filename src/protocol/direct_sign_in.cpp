#include "protocol/direct_sign_in.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

#include "protocol/hashes.h"

namespace lw::protocol {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

spake2::Scalar direct_password_scalar(std::string_view secret) {
  // One buffer, never grown once the secret is in it, so no copy is left behind.
  std::string text;
  text.reserve(kDirectSignInLabel.size() + 3 + secret.size());
  text.append(kDirectSignInLabel).append(":w:").append(secret);
  std::array<std::uint8_t, SHA512_DIGEST_LENGTH> digest{};
  SHA512(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  // The text holds the secret, and the digest is as good as w: neither stays.
  OPENSSL_cleanse(text.data(), text.size());
  const spake2::Scalar w = spake2::reduce_scalar(digest);
  OPENSSL_cleanse(digest.data(), digest.size());
  return w;
}

DirectSignInContext direct_sign_in_context(std::string_view viewer_fingerprint, std::string_view host_fingerprint,
                                           std::string_view nonce) {
  DirectSignInContext c;
  c.id_a.append(viewer_fingerprint).append(" ").append(nonce);
  c.id_b.append(host_fingerprint).append(" ").append(nonce);
  c.aad = kDirectSignInLabel;
  return c;
}

std::string bound_second_factor_proof(const spake2::Key& ke, std::string_view second_factor_proof) {
  return hex_lower(hmac_sha256(ke, bytes_of(second_factor_proof)));
}

}  // namespace lw::protocol
