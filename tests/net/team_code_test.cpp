#include "net/team_code.h"

#include <gtest/gtest.h>

namespace lw::net {
namespace {

TEST(TeamCode, DerivationUsesTheCharactersCodes) {
  EXPECT_EQ(team_code_from_hex("0000000000000000"), "AAAA-AAAA");  // (7*48+48) mod 32 = 0
  EXPECT_EQ(team_code_from_hex("ffffffffffffffff"), "SSSS-SSSS");  // (7*102+102) mod 32 = 16
  const std::string hex = "0a9f12345678abcd";
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) expected += '-';
    expected += kTeamCodeAlphabet[(7 * hex[i] + hex[i + 8]) % 32];
  }
  EXPECT_EQ(team_code_from_hex(hex), expected);

  // Every character can occur, and fresh codes have the shape.
  std::string seen;
  for (char a : std::string_view("0123456789abcdef"))
    for (char b : std::string_view("0123456789abcdef")) seen += team_code_from_hex(std::string(8, a) + std::string(8, b));
  for (char c : kTeamCodeAlphabet) EXPECT_NE(seen.find(c), std::string::npos) << c;
  const std::string fresh = new_team_code();
  ASSERT_EQ(fresh.size(), 9u);
  EXPECT_EQ(fresh[4], '-');
  EXPECT_EQ(normalize_team_code(fresh).value(), fresh);
}

TEST(TeamCode, TopicAndTypedCodes) {
  EXPECT_EQ(team_topic("ABCD-2345"), "gannetry-abcd2345");
  EXPECT_EQ(team_topic("AB-CD-23-45"), "gannetry-abcd2345");
  for (const char* typed : {"abcd2345", "ABCD 2345", "ab-cd-23-45", "ABCD-2345", "AB\xc3\xa9" "CD2345"})
    EXPECT_EQ(normalize_team_code(typed).value(), "ABCD-2345") << typed;
  EXPECT_EQ(normalize_team_code("IO01-abcd").value(), "IO01-ABCD");  // outside the alphabet, still taken
  for (const char* typed : {"ABCD-23456", "ABCD-234", "", "--------"})
    EXPECT_EQ(normalize_team_code(typed).error(), kTeamCodeFormatText) << typed;
}

}  // namespace
}  // namespace lw::net
