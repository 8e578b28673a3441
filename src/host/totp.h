// Time-based one-time passwords (RFC 6238): HMAC-SHA-1, 6 digits, 30-second steps
// from the Unix epoch.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lw::host {

inline constexpr std::uint64_t kTotpStepSecs = 30;
inline constexpr std::size_t kTotpDigits = 6;
inline constexpr std::size_t kTotpMinKeyBytes = 16;
inline constexpr std::string_view kTotpIssuer = "Lanternwick";

class Totp {
 public:
  // The six-digit code of one time step (the HOTP value of that counter).
  std::string code_at_step(std::uint64_t step) const;
  std::string code_at_time(std::uint64_t unix_secs) const { return code_at_step(unix_secs / kTotpStepSecs); }

  // The otpauth:// address authenticator apps read from a QR code.
  std::string otpauth_url() const;

  const std::string& account() const { return account_; }

 private:
  friend Result<Totp> build_totp(std::string_view, std::string_view);
  Totp(std::vector<std::uint8_t> key, std::string key_base32, std::string account)
      : key_(std::move(key)), key_base32_(std::move(key_base32)), account_(std::move(account)) {}

  std::vector<std::uint8_t> key_;
  std::string key_base32_;
  std::string account_;
};

// Fails with "Invalid authenticator configuration" when the key is not base32,
// is shorter than 16 bytes, or the account name contains ":".
Result<Totp> build_totp(std::string_view key_base32, std::string_view account);

// The code of one step under raw key bytes; build_totp's generator uses this.
std::string hotp_code(std::span<const std::uint8_t> key, std::uint64_t counter);

}  // namespace lw::host
