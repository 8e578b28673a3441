#include "protocol/hashes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <vector>

#include "platform/random.h"

namespace lw::protocol {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

template <std::size_t N>
std::array<std::uint8_t, N> hmac(const EVP_MD* md, std::span<const std::uint8_t> key,
                                 std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // HMAC only fails on allocation failure; there is no sound value to return then.
  if (HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
           &len) == nullptr ||
      len != N) {
    std::abort();
  }
  return out;
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) { return hex_lower(as_bytes(bytes)); }

std::optional<std::vector<std::uint8_t>> bytes_from_hex(std::string_view hex, std::size_t size) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() != 2 * size) return std::nullopt;
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) {
    const int hi = value(hex[2 * i]);
    const int lo = value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return hex_lower(digest);
}

std::string sha256_hex(std::string_view bytes) { return sha256_hex(as_bytes(bytes)); }

std::string joined_hash(std::string_view a, std::string_view b) {
  std::string text;
  text.reserve(a.size() + 1 + b.size());
  text.append(a).append(":").append(b);
  return sha256_hex(text);
}

std::string second_factor_hash(std::string_view a, std::string_view b, std::string_view c) {
  std::string text;
  text.reserve(a.size() + b.size() + kTwoFactorLabel.size() + c.size() + 3);
  text.append(a).append(":").append(b).append(":").append(kTwoFactorLabel).append(":").append(c);
  return sha256_hex(text);
}

std::string password_secret(std::string_view salt, std::string_view password) {
  return joined_hash(salt, password);
}

std::string viewer_proof(std::string_view secret, std::string_view nonce) {
  return joined_hash(secret, nonce);
}

std::string channel_bound_proof(std::string_view proof, std::string_view viewer_fingerprint,
                                std::string_view host_fingerprint) {
  std::string text;
  text.reserve(proof.size() + viewer_fingerprint.size() + host_fingerprint.size() + 2);
  text.append(proof).append(":").append(viewer_fingerprint).append(":").append(host_fingerprint);
  return sha256_hex(text);
}

std::string second_factor_proof(std::string_view secret, std::string_view nonce,
                                std::string_view code) {
  return second_factor_hash(secret, nonce, sha256_hex(code));
}

std::string random_hex(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  lw::platform::system_random(bytes);
  return hex_lower(bytes);
}

std::string code_from_words(std::size_t n, const std::function<std::uint32_t()>& next_word) {
  constexpr std::uint64_t kSize = CODE_ALPHABET.size();
  static_assert(kSize == 31);
  constexpr std::uint32_t kCarryZone = 0u - static_cast<std::uint32_t>(kSize - 1);  // 2^32 - 30
  std::string out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Multiply-and-take-high-bits; when the low half is close enough to a carry,
    // one more word decides whether it carries, which removes the bias.
    const std::uint64_t p = std::uint64_t{next_word()} * kSize;
    std::uint32_t index = static_cast<std::uint32_t>(p >> 32);
    const std::uint32_t lo = static_cast<std::uint32_t>(p);
    if (lo >= kCarryZone) {
      const std::uint64_t q = std::uint64_t{next_word()} * kSize;
      const std::uint32_t hi_q = static_cast<std::uint32_t>(q >> 32);
      if (static_cast<std::uint32_t>(lo + hi_q) < lo) ++index;  // 32-bit carry
    }
    out.push_back(CODE_ALPHABET[index]);
  }
  return out;
}

std::string random_code(std::size_t n) {
  return code_from_words(n, [] {
    std::array<std::uint8_t, 4> b{};
    lw::platform::system_random(b);
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
           std::uint32_t{b[3]} << 24;
  });
}

std::array<std::uint8_t, 20> hmac_sha1(std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> data) {
  return hmac<20>(EVP_sha1(), key, data);
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> data) {
  return hmac<32>(EVP_sha256(), key, data);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lw::protocol
