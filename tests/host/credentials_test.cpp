/*
 * Tests how the host's accepted secrets are built from its settings and an optional session
 * password, how permanent credentials and session passwords are made, and how a viewer's proof is
 * matched against the accepted set. Expected secrets are recomputed with the protocol hash
 * helpers; salts are checked only for their length and for being new on each draw.
 */
#include "host/credentials.h"

#include <gtest/gtest.h>

#include "protocol/hashes.h"

namespace lw::host {
namespace {

// Dereferencing the result means the password must be one make_credentials accepts, that is,
// non-empty.
HostConfig with_permanent(std::string_view password) {
  HostConfig config;
  config.permanent = *make_credentials(password);
  return config;
}

// Without permanent credentials each build draws its own 24-character salt, and the session secret
// is derived from that salt.
TEST(BuildHostSecrets, SessionPasswordOnlyGetsAFreshSaltEachBuild) {
  const HostConfig config;
  const auto a = build_host_secrets(config, "abcdefgh");
  const auto b = build_host_secrets(config, "abcdefgh");
  ASSERT_EQ(a.accepted.size(), 1u);
  EXPECT_FALSE(a.accepted[0].permanent);
  EXPECT_EQ(a.accepted[0].secret, protocol::password_secret(a.salt, "abcdefgh"));
  EXPECT_EQ(a.salt.size(), 24u);
  EXPECT_NE(a.salt, b.salt);
  EXPECT_FALSE(a.ask_to_accept);
}

// The permanent salt is reused as the single challenge salt, so one challenge lets a viewer prove
// either password. The permanent entry comes first.
TEST(BuildHostSecrets, PermanentFirstAndItsSaltServesBoth) {
  const auto config = with_permanent("correct horse");
  const auto both = build_host_secrets(config, "k7m2pq9z");
  EXPECT_EQ(both.salt, config.permanent->salt);
  ASSERT_EQ(both.accepted.size(), 2u);
  EXPECT_EQ(both.accepted[0], (AcceptedSecret{config.permanent->secret, true}));
  EXPECT_EQ(both.accepted[1], (AcceptedSecret{protocol::password_secret(both.salt, "k7m2pq9z"), false}));

  const auto only_permanent = build_host_secrets(config, std::nullopt);
  ASSERT_EQ(only_permanent.accepted.size(), 1u);
  EXPECT_TRUE(only_permanent.accepted[0].permanent);

  EXPECT_TRUE(build_host_secrets(HostConfig{}, std::nullopt).accepted.empty());
}

// An empty session password adds no entry, and a stored record whose secret comes from the empty
// text is dropped, leaving only the session entry.
TEST(BuildHostSecrets, TheEmptyTextIsNeverAPassword) {
  EXPECT_TRUE(build_host_secrets(HostConfig{}, "").accepted.empty());

  // A record made from the empty text (by hand or by an older program) is ignored.
  HostConfig config;
  config.permanent = Credentials{"00112233445566778899aabb", protocol::password_secret("00112233445566778899aabb", "")};
  const auto secrets = build_host_secrets(config, "k7m2pq9z");
  ASSERT_EQ(secrets.accepted.size(), 1u);
  EXPECT_FALSE(secrets.accepted[0].permanent);

  auto empty = make_credentials("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "The password must not be empty.");
}

TEST(MakeCredentials, NewSaltEveryTime) {
  const auto a = *make_credentials("correct horse");
  const auto b = *make_credentials("correct horse");
  EXPECT_NE(a.salt, b.salt);
  EXPECT_NE(a.secret, b.secret);
  for (const auto& c : {a, b}) {
    EXPECT_EQ(c.salt.size(), 24u);
    EXPECT_EQ(c.secret, protocol::joined_hash(c.salt, "correct horse"));
  }
}

TEST(NewSessionPassword, EightCharactersOfTheCodeAlphabet) {
  const auto a = new_session_password();
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(a.find_first_not_of(protocol::CODE_ALPHABET), std::string::npos);
  EXPECT_NE(a, new_session_password());
}

// Both entries come from the same salt and password, so their secrets are equal and the first in
// order, the permanent one, wins.
TEST(MatchProof, FirstMatchingSecretWinsAndOthersFail) {
  const auto config = with_permanent("same-password");
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  const auto secrets = build_host_secrets(config, "same-password");
  const auto secret = protocol::password_secret(secrets.salt, "same-password");

  // A session password equal to the permanent one admits as the permanent one.
  auto matched = match_proof(secrets, nonce, protocol::viewer_proof(secret, nonce));
  ASSERT_TRUE(matched);
  EXPECT_TRUE(matched->permanent);

  const auto only_session = build_host_secrets(HostConfig{}, "k7m2pq9z");
  const auto session_secret = protocol::password_secret(only_session.salt, "k7m2pq9z");
  matched = match_proof(only_session, nonce, protocol::viewer_proof(session_secret, nonce));
  ASSERT_TRUE(matched);
  EXPECT_FALSE(matched->permanent);

  // A proof made for another nonce, or an empty proof, matches no entry.
  EXPECT_FALSE(match_proof(only_session, nonce, protocol::viewer_proof(session_secret, "other nonce")));
  EXPECT_FALSE(match_proof(only_session, nonce, ""));
  // A rebuild draws a new salt, so a proof for the old one no longer matches.
  const auto rebuilt = build_host_secrets(HostConfig{}, "k7m2pq9z");
  EXPECT_FALSE(match_proof(rebuilt, nonce, protocol::viewer_proof(session_secret, nonce)));
}

}  // namespace
}  // namespace lw::host
