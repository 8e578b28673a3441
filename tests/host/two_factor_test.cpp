/*
 * Tests the host's second factor from the bottom up: Base32 and its strict decoder, TOTP codes
 * built from a Base32 key, and then the checks that take a viewer's proof or a locally typed code
 * against a TwoFactorConfig record. The SecondFactor fixture holds one record whose secret is the
 * Base32 key, a manual clock, and a fixed password secret and nonce, so viewer proofs are built
 * the same way the verifier rebuilds them. A successful check changes the record: a time code
 * moves last_used_step forward, and a recovery code loses its hash. Tests therefore reset or copy
 * the record between checks.
 */
#include "host/two_factor.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/clock.h"
#include "host/base32.h"
#include "host/totp.h"
#include "protocol/hashes.h"

namespace lw::host {
namespace {

// Copies each char as one byte, so the vectors can stay plain strings.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The SHA-1 key of RFC 6238's test vectors.
const std::string kRfcKey = base32_encode(bytes_of("12345678901234567890"));

TEST(Base32, Rfc4648VectorsRoundTrip) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},          {"f", "MY"},           {"fo", "MZXQ"},        {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base32_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(base32_decode(encoded), bytes_of(plain)) << encoded;
  }
  EXPECT_EQ(kRfcKey, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
}

TEST(Base32, RefusesWhatAnEncoderNeverWrites) {
  // Each string is refused for its own reason: lower case, padding, a space, lengths (1, 3, 6)
  // that no unpadded encoding produces, and '1', which is outside the alphabet.
  for (const char* bad : {"mzxw6", "MZXW6===", "MZ XW", "MZX", "M", "MZXW6Y", "MZXW1"}) {
    EXPECT_FALSE(base32_decode(bad)) << bad;
  }
}

TEST(Totp, Rfc6238Sha1Vectors) {
  auto totp = build_totp(kRfcKey, "host");
  ASSERT_TRUE(totp) << totp.error();
  // The RFC's 8-digit codes, of which six digits are kept.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  // Times are Unix seconds, and the last one is past 32-bit range, so the step counter has to hold
  // more than 32 bits.
  for (auto [time, code] : cases) EXPECT_EQ(totp->code_at_time(time), code) << time;
}

TEST(Totp, RefusesUnusableConfigurations) {
  // One byte short of the 20-byte key; the lower-case copy of the good key fails because the
  // decoder is strict, and a colon in the account would clash with the colon that splits issuer
  // from account in the URL label.
  const std::string short_key = base32_encode(bytes_of("123456789012345"));  // 15 bytes
  for (auto [key, account] : {std::pair<std::string, std::string>{short_key, "host"},
                              {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "host"},
                              {"not base32!", "host"},
                              {kRfcKey, "a:b"}}) {
    auto totp = build_totp(key, account);
    ASSERT_FALSE(totp) << key << " " << account;
    // Every refusal gives the same message, whichever part was wrong.
    EXPECT_EQ(totp.error(), "Invalid authenticator configuration");
  }
  auto ok = build_totp(kRfcKey, "Front desk");
  ASSERT_TRUE(ok);
  // The space in the account is written as %20 in the label.
  EXPECT_EQ(ok->otpauth_url(),
            "otpauth://totp/Lanternwick:Front%20desk?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Lanternwick");
}

class SecondFactor : public ::testing::Test {
 protected:
  static constexpr std::string_view kSecret = "password-secret";
  static constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";

  void SetUp() override { record.secret = kRfcKey; }

  // Builds the TOTP from the same key as record.secret, so its codes are the ones the verifier
  // derives.
  std::string code_at_step(std::uint64_t step) { return build_totp(kRfcKey, "host")->code_at_step(step); }
  std::string viewer_proof_for(std::string_view code) {
    return protocol::second_factor_proof(kSecret, kNonce, code);
  }
  // The viewer's path: the code becomes a proof with the fixture's secret and nonce, and
  // verify_second_factor may update record.
  bool viewer_check(std::string_view code, std::uint64_t now) {
    return verify_second_factor(record, kSecret, kNonce, viewer_proof_for(code), now);
  }

  ManualClock clock{1'700'000'015};  // in the middle of a step
  std::uint64_t now() { return unix_time_secs(clock); }
  std::uint64_t step() { return now() / kTotpStepSecs; }
  TwoFactorConfig record;
};

TEST_F(SecondFactor, AcceptsOneStepEitherSideOfNow) {
  for (int offset : {-1, 0, 1}) {
    // Cleared so that each offset is judged on the window alone.
    record.last_used_step.reset();
    EXPECT_TRUE(viewer_check(code_at_step(step() + offset), now())) << offset;
    EXPECT_EQ(record.last_used_step, step() + offset);
  }
  record.last_used_step.reset();
  EXPECT_FALSE(viewer_check(code_at_step(step() - 2), now()));
  EXPECT_FALSE(viewer_check(code_at_step(step() + 2), now()));
  // A refused code two steps out leaves no step recorded.
  EXPECT_FALSE(record.last_used_step);
}

TEST_F(SecondFactor, ReplayGuardSpendsTheStepAndEveryEarlierOne) {
  const auto s = step();
  ASSERT_TRUE(viewer_check(code_at_step(s), now()));
  const TwoFactorConfig after_first = record;
  EXPECT_FALSE(viewer_check(code_at_step(s), now()));
  EXPECT_FALSE(viewer_check(code_at_step(s - 1), now()));
  EXPECT_EQ(record, after_first) << "a refused code must not change the record";

  // A code used locally cannot be replayed by a viewer either, and vice versa.
  clock.advance(std::chrono::seconds(30));
  const auto next = code_at_step(s + 1);
  // The local check spends step s+1 in the same record, so the viewer's identical code is refused
  // next.
  ASSERT_TRUE(verify_local_second_factor(record, next, now()));
  EXPECT_FALSE(viewer_check(next, now()));
  clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(viewer_check(code_at_step(s + 2), now()));
  // The viewer spent s+2, so the local s+2 fails, while s+3 is one step ahead of now and still in
  // the window.
  EXPECT_FALSE(verify_local_second_factor(record, code_at_step(s + 2), now()));
  EXPECT_TRUE(verify_local_second_factor(record, code_at_step(s + 3), now()));
}

TEST_F(SecondFactor, NearTheEpochTheCandidatesAreZeroZeroOne) {
  // At time 10 the current step is 0, so the window holds only steps 0 and 1, because there is no
  // step below zero.
  EXPECT_TRUE(viewer_check(code_at_step(0), 10));
  record.last_used_step.reset();
  EXPECT_TRUE(viewer_check(code_at_step(1), 10));
  EXPECT_FALSE(viewer_check(code_at_step(2), 10));
}

TEST_F(SecondFactor, RecoveryCodesWorkOnceAndKeepTheirOrder) {
  const auto shown = regenerate_recovery_codes(record);
  ASSERT_EQ(shown.size(), kRecoveryCodeCount);
  for (const auto& code : shown) {
    // 32 hex digits in four groups of eight, joined by three dashes.
    ASSERT_EQ(code.size(), 35u);
    EXPECT_EQ(code[8], '-');
    EXPECT_EQ(code[17], '-');
    EXPECT_EQ(code[26], '-');
  }
  const auto raw = [&](std::size_t i) { return *normalize_second_factor_code(shown[i]); };
  // The record stores only the SHA-256 hex of the normalized code, never the code that was shown.
  EXPECT_EQ(record.recovery_hashes[3], protocol::sha256_hex(raw(3)));
  auto expected = record.recovery_hashes;

  // Typed in upper case with its dashes, padded by spaces and a line break.
  std::string typed = "  " + shown[3] + "\n";
  for (auto& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Accepted because normalization strips the spaces, dashes and newline and lowers the hex before
  // hashing.
  EXPECT_TRUE(verify_local_second_factor(record, typed, now()));
  // A used hash is erased where it stood, and the others keep their order.
  expected.erase(expected.begin() + 3);
  EXPECT_EQ(record.recovery_hashes, expected);
  EXPECT_FALSE(record.last_used_step) << "a recovery code is not a time step";

  EXPECT_FALSE(verify_local_second_factor(record, shown[3], now()));
  // A recovery code also works as a viewer proof and is spent by that path too.
  EXPECT_TRUE(viewer_check(raw(0), now()));
  EXPECT_FALSE(viewer_check(raw(0), now()));
  EXPECT_EQ(record.recovery_hashes.size(), kRecoveryCodeCount - 2);

  // New codes make every earlier one useless.
  regenerate_recovery_codes(record);
  // raw(5) still comes from the old list, whose hashes were replaced.
  EXPECT_FALSE(viewer_check(raw(5), now()));
}

// What the host's end of a direct channel is told the host would take: exactly
// the proofs verify_second_factor takes now, none used up by telling.
TEST_F(SecondFactor, TheProofsItWouldTakeAreTheOnesItTakes) {
  const auto shown = regenerate_recovery_codes(record);
  // With step()-1 spent, the proofs left are step() and step()+1, then one for each recovery code
  // in list order.
  record.last_used_step = step() - 1;
  const TwoFactorConfig before = record;
  const auto proofs = second_factor_proofs(record, kSecret, kNonce, now());
  EXPECT_EQ(record, before);
  std::vector<std::string> expected = {viewer_proof_for(code_at_step(step())), viewer_proof_for(code_at_step(step() + 1))};
  for (const auto& code : shown) expected.push_back(viewer_proof_for(*normalize_second_factor_code(code)));
  EXPECT_EQ(proofs, expected);
  for (const auto& proof : proofs) {
    // A fresh copy for each proof, so accepting one spends nothing for the next.
    TwoFactorConfig copy = before;
    EXPECT_TRUE(verify_second_factor(copy, kSecret, kNonce, proof, now()));
  }
  record.secret = "not base32";
  // A key that does not decode yields no proofs at all, not even for recovery codes.
  EXPECT_TRUE(second_factor_proofs(record, kSecret, kNonce, now()).empty());
}

TEST_F(SecondFactor, MalformedProofsAndKeysAreRefused) {
  const auto good = viewer_proof_for(code_at_step(step()));
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper case, one character short, one character long and empty: only the exact expected string
  // passes.
  for (const auto& proof : {upper, good.substr(0, 63), good + "0", std::string()}) {
    EXPECT_FALSE(verify_second_factor(record, kSecret, kNonce, proof, now())) << proof;
  }
  // A key that does not decode refuses recovery codes too.
  const auto shown = regenerate_recovery_codes(record);
  record.secret = "not base32";
  EXPECT_FALSE(viewer_check(*normalize_second_factor_code(shown[0]), now()));
  // The refusal leaves every recovery hash in place.
  EXPECT_EQ(record.recovery_hashes.size(), kRecoveryCodeCount);
}

TEST(NormalizeCode, Table) {
  const std::string recovery = "0123456789abcdef0123456789abcdef";
  // Spaces, dashes, tabs, CR, LF and form feeds are removed; what is left must be six digits or 32
  // hex digits, and input over 80 bytes is refused before any removal.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"123456", "123456"},
      {"123 456", "123456"},
      {"123-456", "123456"},
      {"\t12\r\n34\f56 ", "123456"},
      {"12345", std::nullopt},
      {"1234567", std::nullopt},
      {"12345a", std::nullopt},
      {"123\v456", std::nullopt},  // vertical tab is not removed
      {"0123-4567-89AB-CDEF-0123-4567-89ab-cdef", recovery},
      {recovery + "0", std::nullopt},
      {"0123456789abcdef0123456789abcdeg", std::nullopt},
      {"", std::nullopt},
      {std::string(74, ' ') + "123456", "123456"},  // 80 bytes
      {std::string(75, ' ') + "123456", std::nullopt},  // 81 bytes
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(normalize_second_factor_code(typed), expected) << typed;
}

TEST(NewTwoFactorConfig, FreshBase32KeyAndNothingUsed) {
  const auto a = new_two_factor_config();
  const auto b = new_two_factor_config();
  // 32 Base32 characters carry 160 bits, a 20-byte key.
  ASSERT_EQ(a.secret.size(), 32u);
  EXPECT_EQ(a.secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  // Two calls give different secrets, so the key is not a fixed value.
  EXPECT_NE(a.secret, b.secret);
  EXPECT_FALSE(a.last_used_step);
  EXPECT_TRUE(a.recovery_hashes.empty());
  EXPECT_TRUE(build_totp(a.secret, "host"));
}

TEST(UnixTime, ClampsBefore1970) {
  ManualClock clock(-5);
  // A clock before 1970 reads as 0 instead of wrapping the unsigned seconds.
  EXPECT_EQ(unix_time_secs(clock), 0u);
  clock.set_unix_secs(1'234'567'890);
  EXPECT_EQ(unix_time_secs(clock), 1'234'567'890u);
}

}  // namespace
}  // namespace lw::host
