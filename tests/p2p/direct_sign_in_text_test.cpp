// A stranger's own direct channel, past its connect and the host's challenge,
// answers with the plain proof of the password, wrapped so that two readers of
// it could see two texts: the host's end passes none of it on. The host never
// gets the proof to judge, nothing is counted, and the stranger hears only the
// update sentence before its channel ends.
#include <memory>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "p2p/channel_sign_in.h"
#include "protocol/codec.h"
#include "protocol/hashes.h"
#include "support/p2p/counted_sign_in.h"
#include "support/p2p/direct_road.h"
#include "support/p2p/window_sign_in.h"

namespace lw::p2p {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::DirectRoad;

TEST(DirectSignInText, AWrappedPlainProofGoesNoFurtherThanTheHostsEnd) {
  const std::string salt = "5a17", secret = protocol::password_secret(salt, "s3cret");
  HostSignIn sign_in;
  sign_in.password_secrets = [salt, secret](std::string_view s) {
    return s == salt ? std::vector<std::string>{secret} : std::vector<std::string>{};
  };
  auto failures = std::make_shared<host::FailureCount>();
  DirectRoad road([&](DirectSessionServices& s) { s.sign_in = test::counted_sign_in(sign_in, failures); });
  const std::string update =
      protocol::encode(protocol::ServerToViewer{protocol::server_to_viewer::Error{std::string(kUpdateToConnectDirectly)}});

  // Each wraps the plain proof's auth, given without its closing brace.
  struct Row {
    const char* what;
    std::function<std::string(const std::string& open)> wrap;
    bool share_beside = false;  // the stranger's share follows at once, to stand beside it
  };
  const Row rows[] = {
      {"padded past any size limit", [](const std::string& open) { return open + "}" + std::string(5000, ' '); }},
      {"padded, a share beside it", [](const std::string& open) { return open + "}" + std::string(5000, ' '); }, true},
      {"a member that is not UTF-8", [](const std::string& open) { return open + ",\"x\":\"\xff\xfe\"}"; }},
      {"a lone surrogate", [](const std::string& open) { return open + R"(,"x":"\ud800"})"; }},
      {"its type given twice", [](const std::string& open) { return open + R"(,"t":"connect"})"; }},
      {"members added", [](const std::string& open) { return open + R"(,"x":1})"; }},
  };
  std::set<std::uint32_t> sids;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.what);
    auto stranger = road.start_viewer();
    const json incoming = road.next_of("incoming", 30s);
    ASSERT_TRUE(incoming.is_object()) << "the stranger's connect: " << stranger->out_text();
    const std::uint32_t sid = incoming.value("sid", 0u);
    sids.insert(sid);
    const std::string nonce = "n0nce-" + std::to_string(i);
    road.host().ws->send_text(
        json{{"t", "challenge"}, {"sid", sid}, {"salt", salt}, {"nonce", nonce}, {"two_factor", false}}.dump());
    ASSERT_FALSE(stranger->wait_out(std::regex("^text \\d+$")).empty()) << "the challenge: " << stranger->out_text();

    const std::string proof = protocol::viewer_proof(secret, nonce);
    stranger->write(r.wrap(R"({"t":"auth","proof":")" + proof + R"(","second_factor_proof":null)") + "\n");
    if (r.share_beside) {
      const std::string fp = "sha-256 " + std::string(95, 'A');
      stranger->write(test::WindowSignIn(salt, "a guess", nonce, fp, fp).share_text() + "\n");
    }
    // It hears the update sentence, and nothing else, before its channel ends.
    EXPECT_FALSE(stranger->wait_out(std::regex("^(closed|failed.*)$"), 10s).empty()) << stranger->out_text();
    EXPECT_TRUE(stranger->out_text().ends_with("\ntext " + std::to_string(update.size()) + "\nsays " + update +
                                               "\nclosed\n"))
        << stranger->out_text();
    stranger->close_stdin();  // one whose channel stayed open leaves now

    // All the host hears of this viewer, until it left: never an auth.
    for (;;) {
      const json m = road.host().next();
      ASSERT_TRUE(m.is_object()) << "the host never heard that the stranger left";
      if (m.value("sid", 0u) != sid) continue;
      EXPECT_NE(m.value("t", ""), "auth") << m;
      if (m.value("t", "") == "viewer_left") break;
    }
  }
  EXPECT_EQ(failures->recent(std::chrono::steady_clock::now()), 0u) << "nothing counted";
  EXPECT_TRUE(road.audited("auth_failed", sids, 0s).empty());
  EXPECT_TRUE(road.audited("session_start", sids, 0s).empty());
}

}  // namespace
}  // namespace lw::p2p
