/*
 * Creates and checks the second factor: a TOTP key plus single-use recovery codes kept as SHA-256
 * hex. candidates lists the proofs a record takes now, each folded with the password secret and
 * nonce by second_factor_hash. verify_second_factor uses up the first that matches, while
 * second_factor_proofs only lists them. verify_local_second_factor normalizes typed text and makes
 * the same kind of proof under fixed texts, so both paths share last_used_step and the recovery
 * codes.
 */
#include "host/two_factor.h"

#include <algorithm>
#include <array>

#include "host/base32.h"
#include "host/totp.h"
#include "protocol/hashes.h"

namespace lw::host {

namespace {

// Stand-ins for the password secret and nonce in the local check; both sides of
// that check are computed here, so any fixed texts do.
constexpr std::string_view kLocalLabel = "host-local-2fa";
constexpr std::string_view kLocalNonce = "local";
static_assert(kLocalLabel.size() == 14 && kLocalNonce.size() == 5);

constexpr std::size_t kKeyBytes = 20;
constexpr std::size_t kRecoveryCodeBytes = 16;
constexpr std::size_t kProofChars = 64;

std::vector<std::uint8_t> unhex(std::string_view hex) {
  // Expects lower-case hex: "a3" gives 0xa3; an odd trailing character is dropped.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_lower(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

TwoFactorConfig new_two_factor_config() {
  TwoFactorConfig record;
  record.secret = base32_encode(unhex(protocol::random_hex(kKeyBytes)));
  return record;
}

namespace {

// A proof the record takes now, and how taking it uses it up: a step of the
// code generator, or the recovery code at an index.
struct Candidate {
  std::string proof;
  std::optional<std::uint64_t> step;
  std::size_t recovery = 0;
};

std::vector<Candidate> candidates(const TwoFactorConfig& record, std::string_view password_secret,
                                  std::string_view nonce, std::uint64_t now) {
  std::vector<Candidate> out;
  // A key that does not decode takes nothing, recovery codes neither.
  auto totp = build_totp(record.secret, kCheckAccount);
  if (!totp) return out;
  const std::uint64_t step = now / kTotpStepSecs;
  // Allows one step of drift either side: at now 95 the step is 3, so steps 2, 3 and 4 are tried;
  // at step 0 the first entry is clamped to 0 instead of wrapping.
  for (auto c : std::array<std::uint64_t, 3>{step == 0 ? 0 : step - 1, step, step + 1}) {
    // Steps only move forward: a used step and every step before it stay spent.
    if (record.last_used_step && *record.last_used_step >= c) continue;
    // Hashing the code with sha256_hex gives it the shape of a stored recovery hash, so both kinds
    // of proof are built alike.
    out.push_back({protocol::second_factor_hash(password_secret, nonce, protocol::sha256_hex(totp->code_at_step(c))), c});
  }
  for (std::size_t i = 0; i < record.recovery_hashes.size(); ++i)
    out.push_back({protocol::second_factor_hash(password_secret, nonce, record.recovery_hashes[i]), std::nullopt, i});
  return out;
}

}  // namespace

bool verify_second_factor(TwoFactorConfig& record, std::string_view password_secret, std::string_view nonce,
                          std::string_view proof, std::uint64_t now) {
  if (proof.size() != kProofChars) return false;
  for (const auto& c : candidates(record, password_secret, nonce, now)) {
    if (!protocol::constant_time_equal(c.proof, proof)) continue;
    if (c.step) {
      // Storing the step spends it and every earlier one, since candidates skips them: after a
      // match at step 4, steps 4 and 3 are never offered again.
      record.last_used_step = c.step;
    } else {
      // The index is valid because candidates took it from this vector, which has not changed
      // since.
      record.recovery_hashes.erase(record.recovery_hashes.begin() + static_cast<std::ptrdiff_t>(c.recovery));
    }
    return true;
  }
  return false;
}

std::vector<std::string> second_factor_proofs(const TwoFactorConfig& record, std::string_view password_secret,
                                              std::string_view nonce, std::uint64_t now) {
  std::vector<std::string> out;
  for (auto& c : candidates(record, password_secret, nonce, now)) out.push_back(std::move(c.proof));
  return out;
}

std::optional<std::string> normalize_second_factor_code(std::string_view typed) {
  if (typed.empty() || typed.size() > kMaxTypedCodeBytes) return std::nullopt;
  std::string code;
  for (char c : typed) {
    // Dropping dashes and blanks and lower-casing turns a recovery code as displayed back into the
    // hex text whose hash was stored.
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '-') continue;
    code.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  auto all = [&](auto pred) { return std::all_of(code.begin(), code.end(), pred); };
  if (code.size() == 6 && all(is_digit)) return code;
  if (code.size() == 32 && all(is_hex_lower)) return code;
  return std::nullopt;
}

bool verify_local_second_factor(TwoFactorConfig& record, std::string_view typed, std::uint64_t now) {
  auto code = normalize_second_factor_code(typed);
  if (!code) return false;
  // Builds the proof a viewer would send, with the fixed label as password secret, so the shared
  // check matches it whenever the code is a candidate.
  const auto proof = protocol::second_factor_hash(kLocalLabel, kLocalNonce, protocol::sha256_hex(*code));
  return verify_second_factor(record, kLocalLabel, kLocalNonce, proof, now);
}

std::vector<std::string> regenerate_recovery_codes(TwoFactorConfig& record) {
  std::vector<std::string> shown;
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < kRecoveryCodeCount; ++i) {
    const auto code = protocol::random_hex(kRecoveryCodeBytes);
    hashes.push_back(protocol::sha256_hex(code));
    shown.push_back(code.substr(0, 8) + "-" + code.substr(8, 8) + "-" + code.substr(16, 8) + "-" +
                    code.substr(24, 8));
  }
  // Replaces all earlier codes, so any old one stops working.
  record.recovery_hashes = std::move(hashes);
  return shown;
}

std::uint64_t unix_time_secs(const lw::Clock& clock) {
  const auto secs = clock.unix_secs();
  // Negative readings clamp to 0 instead of wrapping to a huge unsigned value.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace lw::host
