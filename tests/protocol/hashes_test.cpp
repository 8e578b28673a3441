// Hashes, proofs, random tokens and codes: the formulas the viewer page repeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <fstream>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/hashes.h"

namespace lw::protocol {
namespace {

constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Hashes, HexAndSha256) {
  EXPECT_EQ(hex_lower(std::span<const std::uint8_t>{}), "");
  const std::uint8_t four[] = {0, 15, 160, 255};
  EXPECT_EQ(hex_lower(four), "000fa0ff");
  EXPECT_EQ(sha256_hex(""), kEmptySha256);
  EXPECT_EQ(sha256_hex("abc"), kAbcSha256);
  EXPECT_EQ(sha256_hex(bytes("abc")), kAbcSha256);
  // And back, exactly the size asked for.
  EXPECT_EQ(bytes_from_hex("000fA0ff", 4), std::vector<std::uint8_t>({0, 15, 160, 255}));
  for (auto [hex, size] : {std::pair{"000fa0ff", 3}, {"000fa0f", 4}, {"000fa0fg", 4}, {" 00fa0ff", 4}})
    EXPECT_FALSE(bytes_from_hex(hex, size)) << hex;
}

TEST(Hashes, JoinedAndSecondFactorHashes) {
  EXPECT_EQ(joined_hash("a", "bc"), sha256_hex("a:bc"));
  EXPECT_EQ(joined_hash("", ""), sha256_hex(":"));
  EXPECT_EQ(joined_hash("p:q", "r"), joined_hash("p", "q:r"));  // joined without escaping
  EXPECT_EQ(kTwoFactorLabel, "ostrane-2fa-1");
  EXPECT_EQ(second_factor_hash("s", "n", "c"), sha256_hex("s:n:ostrane-2fa-1:c"));

  // The proofs a viewer builds from a challenge.
  const std::string secret = password_secret("5a17", "pässword");
  EXPECT_EQ(secret, sha256_hex("5a17:p\xC3\xA4ssword"));
  EXPECT_EQ(viewer_proof(secret, "n0nce"), sha256_hex(secret + ":n0nce"));
  EXPECT_EQ(second_factor_proof(secret, "n0nce", "123456"),
            sha256_hex(secret + ":n0nce:ostrane-2fa-1:" + sha256_hex("123456")));
}

// The case the viewer page's test checks too: both ends must bind alike.
nlohmann::json shared_bound_proof_case() {
  std::ifstream in(LW_BOUND_PROOF_CASE);
  return nlohmann::json::parse(in, nullptr, false);
}

TEST(Hashes, AProofIsBoundToBothFingerprintsInTheirOrderAndForm) {
  const auto known = shared_bound_proof_case();
  ASSERT_TRUE(known.is_object()) << LW_BOUND_PROOF_CASE;
  const std::string proof = known["proof"], viewer = known["viewer_fingerprint"], host = known["host_fingerprint"];
  EXPECT_EQ(proof, viewer_proof(password_secret("5a17", "p\xC3\xA4ssword"), "n0nce"));
  struct Row {
    const char* what;
    std::string proof, viewer, host;
    bool binds_as_known;
  };
  auto lower = [](std::string text) {
    for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  const Row rows[] = {
      {"the shared case", proof, viewer, host, true},
      {"the fingerprints swapped", proof, host, viewer, false},
      {"the host's fingerprint in lower case", proof, viewer, lower(host), false},
      {"another viewer's certificate", proof, "sha-256 " + std::string(95, '0'), host, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string bound = channel_bound_proof(r.proof, r.viewer, r.host);
    EXPECT_EQ(bound.size(), 64u);
    EXPECT_NE(bound, r.proof);
    EXPECT_EQ(bound == known["bound"].get<std::string>(), r.binds_as_known) << bound;
  }
}

TEST(Hashes, RandomHexAndCodesHaveTheirLengthAndAlphabet) {
  EXPECT_EQ(random_hex(0), "");
  EXPECT_EQ(random_code(0), "");
  for (std::size_t n : {1, 12, 16, 32}) {
    const std::string hex = random_hex(n);
    EXPECT_EQ(hex.size(), 2 * n);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
  EXPECT_NE(random_hex(16), random_hex(16));
  const std::string code = random_code(4000);
  EXPECT_EQ(code.size(), 4000u);
  EXPECT_EQ(code.find_first_not_of(CODE_ALPHABET), std::string::npos);
  EXPECT_EQ(code.find_first_of("ilo01"), std::string::npos);
  // 4000 draws over 31 characters: every character shows up.
  for (char c : CODE_ALPHABET) EXPECT_NE(code.find(c), std::string::npos) << c;
}

// Feeds chosen words to the draw and counts how many it took.
struct Words {
  std::deque<std::uint32_t> left;
  std::uint32_t operator()() {
    const std::uint32_t w = left.front();
    left.pop_front();
    return w;
  }
};

TEST(Hashes, CodeDrawTakesASecondWordOnlyNearACarry) {
  struct Row {
    std::vector<std::uint32_t> words;
    char expected;
    std::size_t used;
  };
  const Row rows[] = {
      {{0u}, 'a', 1},
      {{4294967295u, 0u}, '9', 1},  // lo = 4294967265: below the carry zone
      // x = 138547332: p = 4294967292 (index 0, lo 2^32 - 4); the second word decides.
      {{138547332u, 0u}, 'a', 2},
      {{138547332u, 4294967295u}, 'b', 2},  // hi(q) = 30, lo + 30 carries
      {{138547332u, 138547332u}, 'a', 2},   // hi(q) = 0, no carry
  };
  for (const Row& row : rows) {
    Words words{{row.words.begin(), row.words.end()}};
    const std::size_t before = words.left.size();
    EXPECT_EQ(code_from_words(1, std::ref(words)), std::string(1, row.expected));
    EXPECT_EQ(before - words.left.size(), row.used);
  }
}

TEST(Hashes, HmacMatchesPublishedVectors) {
  // RFC 2202 test case 2 and RFC 4231 test case 2.
  EXPECT_EQ(hex_lower(hmac_sha1(bytes("Jefe"), bytes("what do ya want for nothing?"))),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hex_lower(hmac_sha256(bytes("Jefe"), bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hashes, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

}  // namespace
}  // namespace lw::protocol
