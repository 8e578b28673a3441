// `lanternwick host` as a process: a one-run server stays out of host.json, and
// the settings options change host.json as the desktop's settings would.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "host/config.h"
#include "host/totp.h"
#include "host/two_factor.h"
#include "protocol/hashes.h"
#include "support/process.h"
#include "support/server/peers.h"
#include "support/server/test_server.h"
#include "support/temp_dir.h"

namespace lw::host {
namespace {

class HostCommand : public ::testing::Test {
 protected:
  std::filesystem::path config_file() const { return home.path() / "Lanternwick" / "host.json"; }
  HostConfig stored() const { return load_host_config_from(config_file()); }
  void store(const HostConfig& c) const { ASSERT_TRUE(save_host_config_to(config_file(), c).ok()); }

  // `lanternwick host ARGS` with this test's settings folder.
  std::unique_ptr<lw::test::Process> run(std::vector<std::string> args) const {
    args.insert(args.begin(), "host");
    return std::make_unique<lw::test::Process>(
        LW_PROGRAM, args,
        std::map<std::string, std::string>{{"XDG_CONFIG_HOME", home.path().string()}, {"OSTRANE_TEST_PATTERN", "1"}});
  }
  // Runs a settings option to its end with `input` on standard input.
  int settle(std::vector<std::string> args, const std::string& input = "") {
    auto p = run(std::move(args));
    p->write(input);
    int code = p->wait_exit();
    out = p->out_text();
    err = p->err_text();
    return code;
  }

  lw::test::TempDir home;
  std::string out, err;
};

TEST_F(HostCommand, ServerGivenForOneRunIsNeverStored) {
  lw::test::TestServer server;
  HostConfig before = fresh_host_config();
  store(before);
  auto host = run({"--server", "http://127.0.0.1:" + std::to_string(server.port())});
  // Approval is on and nobody can answer: the start says what viewers need.
  EXPECT_FALSE(host->wait_out(std::regex("viewers need the permanent password.*--set-password")).empty());
  auto id = host->wait_out(std::regex("^ID: (\\d+)"));
  ASSERT_FALSE(id.empty()) << host->out_text();
  const std::string registered = id[1];
  // The running host would write over a change made beside it: none is made.
  EXPECT_EQ(settle({"--approval", "off"}), 1);
  EXPECT_NE(err.find("a host is running with these settings"), std::string::npos) << err;
  EXPECT_EQ(settle({"--show"}), 0) << "looking is fine";
  // The agent saves the record when it first gets its id.
  for (int i = 0; i < 100 && !stored().id; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait_exit(), 0) << host->err_text();

  HostConfig after = stored();
  EXPECT_EQ(after.id, registered);
  EXPECT_EQ(after.server, "");
  EXPECT_FALSE(after.run_server);
  EXPECT_EQ(after.key, before.key);
}

// Approval is on and standard input is no terminal: nothing here can answer, so
// the viewer with the one-time password hears so at once, not after the
// request's time-out.
TEST_F(HostCommand, AViewerNobodyCanApproveIsToldAtOnce) {
  lw::test::TestServer server;
  store(fresh_host_config());
  auto host = run({"--server", "http://127.0.0.1:" + std::to_string(server.port())});
  const std::string password = host->wait_out(std::regex("^Password: (\\S+)$"))[1];
  const std::string id = host->wait_out(std::regex("^ID: (\\d+)$"))[1];
  ASSERT_FALSE(password.empty() || id.empty()) << host->out_text() << host->err_text();

  auto viewer = lw::test::TestViewer::connect(server.port(), id);
  const auto challenge = viewer.next(std::chrono::seconds(20));
  ASSERT_EQ(challenge.value("t", ""), "challenge") << challenge.dump();
  const std::string secret = protocol::password_secret(challenge.value("salt", ""), password);
  viewer.ws->send_text(nlohmann::json{{"t", "auth"},
                                      {"proof", protocol::viewer_proof(secret, challenge.value("nonce", ""))},
                                      {"second_factor_proof", nullptr}}
                           .dump());
  // A generous bound: the request's own time-out is 45 s.
  const auto answer = viewer.next(std::chrono::seconds(15));
  ASSERT_TRUE(answer.is_object()) << "no answer within 15 s";
  EXPECT_EQ(answer.value("t", ""), "rejected") << answer.dump();
  EXPECT_EQ(answer.value("reason", ""), "No one accepted the connection.");
  // The host's user still sees who asked, and that nobody could answer.
  EXPECT_FALSE(host->wait_out(std::regex("^Status: 127\\.0\\.0\\.1 asks to connect")).empty()) << host->out_text();
  EXPECT_FALSE(host->wait_out(std::regex("^Status: no one is here to answer")).empty()) << host->out_text();
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait_exit(), 0) << host->err_text();
}

TEST_F(HostCommand, PermanentPasswordAndApproval) {
  EXPECT_EQ(settle({"--set-password"}, "short\nshort\n"), 1);
  EXPECT_NE(err.find("Use at least 8 characters."), std::string::npos) << err;
  EXPECT_EQ(settle({"--set-password"}, "password one\npassword two\n"), 1);
  EXPECT_NE(err.find("differ"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(config_file()) && stored().permanent);

  // Spaces are part of the password.
  ASSERT_EQ(settle({"--set-password"}, " a good one \n a good one \n"), 0) << err;
  auto permanent = stored().permanent;
  ASSERT_TRUE(permanent);
  EXPECT_EQ(permanent->secret, protocol::joined_hash(permanent->salt, " a good one "));
  EXPECT_EQ(out.find("a good one"), std::string::npos) << "the password is never shown";

  ASSERT_EQ(settle({"--approval", "off"}), 0) << err;
  EXPECT_FALSE(stored().ask_to_accept);
  ASSERT_EQ(settle({"--show"}), 0) << err;
  EXPECT_NE(out.find("Permanent password: set"), std::string::npos) << out;
  EXPECT_NE(out.find("Approval: off"), std::string::npos) << out;
  EXPECT_NE(out.find("Two-factor authentication: off"), std::string::npos) << out;
  EXPECT_EQ(out.find(permanent->secret), std::string::npos);
  EXPECT_EQ(out.find(stored().key), std::string::npos);

  ASSERT_EQ(settle({"--approval=on"}), 0) << err;
  EXPECT_TRUE(stored().ask_to_accept);
  ASSERT_EQ(settle({"--clear-password"}), 0) << err;
  EXPECT_FALSE(stored().permanent);

  EXPECT_EQ(settle({"--approval", "maybe"}), 2);
  EXPECT_EQ(settle({"--show", "--clear-password"}), 2);
  EXPECT_EQ(settle({"--show", "--server", "x"}), 2);
}

TEST_F(HostCommand, SecondFactorSetUpWithACodeAndTurnedOffWithARecoveryCode) {
  HostConfig config = fresh_host_config();
  config.name = "Office PC";
  store(config);

  auto setup = run({"--two-factor", "setup"});
  auto key = setup->wait_out(std::regex("^Key: ([A-Z2-7]+)$"));
  ASSERT_FALSE(key.empty()) << setup->out_text() << setup->err_text();
  EXPECT_NE(setup->out_text().find("otpauth://totp/Lanternwick:Office%20PC?secret=" + key[1].str()), std::string::npos)
      << setup->out_text();
  EXPECT_NE(setup->out_text().find("\u2588"), std::string::npos) << "the QR code is drawn";
  EXPECT_FALSE(stored().two_factor) << "nothing is stored before the code is confirmed";
  setup->write("000000\n");  // wrong (or, once in a million, right)
  auto totp = build_totp(key[1].str(), "check");
  ASSERT_TRUE(totp.ok());
  setup->write(totp->code_at_time(unix_time_secs()) + "\n");
  ASSERT_EQ(setup->wait_exit(), 0) << setup->err_text();
  std::smatch recovery;
  const std::string text = setup->out_text();
  std::vector<std::string> codes;
  std::regex code_re("  ([0-9a-f]{8}-[0-9a-f]{8}-[0-9a-f]{8}-[0-9a-f]{8})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), code_re); it != std::sregex_iterator(); ++it) {
    codes.push_back((*it)[1]);
  }
  ASSERT_EQ(codes.size(), kRecoveryCodeCount) << text;
  auto stored_factor = stored().two_factor;
  ASSERT_TRUE(stored_factor);
  EXPECT_EQ(stored_factor->secret, key[1].str());
  EXPECT_EQ(stored_factor->recovery_hashes.size(), kRecoveryCodeCount);

  EXPECT_EQ(settle({"--two-factor", "setup"}), 1);
  EXPECT_NE(err.find("Two-factor authentication is already enabled."), std::string::npos) << err;
  ASSERT_EQ(settle({"--show"}), 0);
  EXPECT_NE(out.find("Two-factor authentication: on (10 recovery codes left)"), std::string::npos) << out;
  EXPECT_EQ(out.find(key[1].str()), std::string::npos);

  EXPECT_EQ(settle({"--two-factor", "off"}, "123\n"), 1);  // one wrong code, then the input ends
  EXPECT_NE(err.find("Invalid or already used code."), std::string::npos) << err;
  ASSERT_EQ(settle({"--two-factor", "off"}, codes[3] + "\n"), 0) << err;
  EXPECT_FALSE(stored().two_factor);
  EXPECT_EQ(settle({"--two-factor", "off"}), 1);
  EXPECT_NE(err.find("Two-factor authentication is not enabled."), std::string::npos) << err;
}

}  // namespace
}  // namespace lw::host
