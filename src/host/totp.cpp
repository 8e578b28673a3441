#include "host/totp.h"

#include <array>
#include <cstdio>

#include "host/base32.h"
#include "protocol/hashes.h"

namespace lw::host {

namespace {

// Percent-encodes everything but RFC 3986's unreserved characters.
std::string url_encode(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string hotp_code(std::span<const std::uint8_t> key, std::uint64_t counter) {
  std::array<std::uint8_t, 8> message{};
  // Writes the counter big-endian, so counter 1 becomes seven zero bytes then 0x01.
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xff);
    counter >>= 8;
  }
  const auto mac = protocol::hmac_sha1(key, message);
  // Dynamic truncation (RFC 4226 section 5.3).
  const std::size_t offset = mac[19] & 0x0f;
  // The offset is 0 to 15, so the four bytes read stay inside the 20-byte SHA-1 MAC; the 0x7f mask
  // keeps the value below 2^31.
  const std::uint32_t value = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                              (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                              (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                              static_cast<std::uint32_t>(mac[offset + 3]);
  char digits[8];
  // Zero-padded to six digits: 4321 gives "004321", which fits the buffer together with its
  // terminator.
  std::snprintf(digits, sizeof digits, "%06u", value % 1'000'000u);
  return digits;
}

std::string Totp::code_at_step(std::uint64_t step) const { return hotp_code(key_, step); }

std::string Totp::otpauth_url() const {
  return "otpauth://totp/" + url_encode(kTotpIssuer) + ":" + url_encode(account_) + "?secret=" + key_base32_ +
         "&issuer=" + url_encode(kTotpIssuer);
}

Result<Totp> build_totp(std::string_view key_base32, std::string_view account) {
  auto key = base32_decode(key_base32);
  // An account with ':' is refused because otpauth_url joins issuer and account with that
  // character.
  if (!key || key->size() < kTotpMinKeyBytes || account.find(':') != std::string_view::npos) {
    return fail("Invalid authenticator configuration");
  }
  return Totp(std::move(*key), std::string(key_base32), std::string(account));
}

}  // namespace lw::host
