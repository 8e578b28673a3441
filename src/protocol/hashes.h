// Hashes, viewer proofs, random tokens and human-readable codes. Every formula
// here is part of the wire contract: the viewer page computes the same texts.
// None of these functions fails; all may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lw::protocol {

// Letters without i, l, o, then the digits 2..9: 31 characters that read unambiguously.
inline constexpr std::string_view CODE_ALPHABET = "abcdefghjkmnpqrstuvwxyz23456789";

// Fixed label hashed into every second-factor proof; the viewer page uses the same text.
inline constexpr std::string_view kTwoFactorLabel = "ostrane-2fa-1";
static_assert(kTwoFactorLabel.size() == 13);

// Two lower-case hex digits per byte, high half first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// The bytes of `hex`: nullopt unless it is exactly `size` bytes of hex digits
// (either case).
std::optional<std::vector<std::uint8_t>> bytes_from_hex(std::string_view hex, std::size_t size);

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// sha256_hex(a + ":" + b), no escaping.
std::string joined_hash(std::string_view a, std::string_view b);

// sha256_hex(a + ":" + b + ":" + kTwoFactorLabel + ":" + c).
std::string second_factor_hash(std::string_view a, std::string_view b, std::string_view c);

// Viewer proofs. secret = joined_hash(salt, password) is also what a password
// record stores; proof = joined_hash(secret, nonce);
// second-factor proof = second_factor_hash(secret, nonce, sha256_hex(code)),
// `code` already normalised by the caller (no white space or "-", lower case).
std::string password_secret(std::string_view salt, std::string_view password);
std::string viewer_proof(std::string_view secret, std::string_view nonce);
std::string second_factor_proof(std::string_view secret, std::string_view nonce,
                                std::string_view code);

// The proof a viewer sends over a direct channel in place of `proof`, bound to
// the channel's two DTLS certificate fingerprints as its side verified them:
// sha256_hex(proof + ":" + viewer_fingerprint + ":" + host_fingerprint). A
// fingerprint is written "sha-256 " and upper-case hex pairs joined by ":", as
// in a session description. Relayed onto another channel, or onto the server's
// socket, where the plain proof is taken, it is worth nothing.
std::string channel_bound_proof(std::string_view proof, std::string_view viewer_fingerprint,
                                std::string_view host_fingerprint);

// 2n lower-case hex digits from n bytes of the system's secure random source.
std::string random_hex(std::size_t n);

// n characters of CODE_ALPHABET drawn uniformly from 32-bit random words.
std::string random_code(std::size_t n);

// The same draw over a caller's word source; random_code uses the system's.
// Exposed so the unbiased draw can be checked with chosen words.
std::string code_from_words(std::size_t n, const std::function<std::uint32_t()>& next_word);

// HMAC digests (TOTP uses SHA-1).
std::array<std::uint8_t, 20> hmac_sha1(std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> data);

// Compares two texts in time that depends only on their lengths; use it for
// proofs, secrets and tokens.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace lw::protocol
