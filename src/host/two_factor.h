// The second factor: a TOTP key with single-use recovery codes, checked either as
// a viewer's proof or as a code typed into the local window. Both checks share one
// replay guard (last_used_step) and use up the same recovery codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "host/config.h"

namespace lw::host {

inline constexpr std::size_t kRecoveryCodeCount = 10;
inline constexpr std::size_t kMaxTypedCodeBytes = 80;
// Account name of the generator used by the checks.
inline constexpr std::string_view kCheckAccount = "host";

// A fresh key (20 random bytes, 32 base32 characters), no step used, no recovery codes.
TwoFactorConfig new_two_factor_config();

// Checks a viewer's second_factor_proof, made with `password_secret` (the secret
// its password proof matched) and the challenge's `nonce`, against the codes of
// the steps around `now` and then the unused recovery codes. On success the
// record remembers the step or drops the used code; on failure it is unchanged.
bool verify_second_factor(TwoFactorConfig& record, std::string_view password_secret, std::string_view nonce,
                          std::string_view proof, std::uint64_t now);

// Every proof verify_second_factor would take now, without using any up: the
// codes of the steps around `now` not yet spent, then the unused recovery codes.
std::vector<std::string> second_factor_proofs(const TwoFactorConfig& record, std::string_view password_secret,
                                              std::string_view nonce, std::uint64_t now);

// The typed text without tab, line feed, form feed, carriage return, space and
// "-", in lower case, when it is 6 digits or 32 hex digits; nullopt otherwise.
std::optional<std::string> normalize_second_factor_code(std::string_view typed);

// Checks a code typed by the local user (authenticator or recovery code) with the
// same replay guard and single use as verify_second_factor.
bool verify_local_second_factor(TwoFactorConfig& record, std::string_view typed, std::uint64_t now);

// Replaces every recovery code by 10 new ones; returns them as the user sees them
// (four groups of 8 hex digits joined by "-").
std::vector<std::string> regenerate_recovery_codes(TwoFactorConfig& record);

// Whole Unix seconds of `clock`, 0 before 1970.
std::uint64_t unix_time_secs(const lw::Clock& clock = lw::system_clock());

}  // namespace lw::host
