// The commands' bodies with recording fakes and a manual clock: what they
// store, what they tell the host agent, and what a failed save leaves behind.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/forwarder.h"
#include "desktop/lan_announcement.h"
#include "host/totp.h"
#include "host/two_factor.h"
#include "p2p/base64.h"
#include "protocol/hashes.h"
#include "desktop_fixture.h"

namespace lw::desktop::test {
namespace {

using namespace std::chrono_literals;

class DesktopCommands : public ::testing::Test, public DesktopFixture {
 protected:
  // Reads host.json afresh from config_path, so it shows only what a save actually wrote, unlike
  // config(), which shows the in-memory record.
  host::HostConfig on_disk() const { return host::load_host_config_from(desktop.state.config_path); }
  // Scans everything received() returns for a Reconnect command to the host agent; any one
  // Reconnect in that list makes it true.
  bool reconnected() {
    for (const auto& c : received())
      if (std::holds_alternative<host::command::Reconnect>(c)) return true;
    return false;
  }
};

TEST_F(DesktopCommands, SettingsAreSavedThenApplied) {
  // Spaces around both the server and the name are trimmed before they are stored and saved.
  ASSERT_TRUE(call("set_server", R"({"server":"  http://10.1.2.3:21118  ","name":"  desk  "})").ok());
  EXPECT_EQ(config().server, "http://10.1.2.3:21118");
  EXPECT_EQ(config().name, "desk");
  EXPECT_EQ(on_disk().server, "http://10.1.2.3:21118");
  EXPECT_TRUE(reconnected());
  // A blank server clears the stored server to empty, while an empty name leaves the earlier name
  // "desk" in place.
  ASSERT_TRUE(call("set_server", R"({"server":"   ","name":""})").ok());
  EXPECT_EQ(config().server, "");
  EXPECT_EQ(config().name, "desk");

  EXPECT_EQ(call("set_turn_credentials_url", R"({"url":"http://turn.example"})").error(),
            "TURN credentials URL must use HTTPS.");
  EXPECT_EQ(call("set_turn_credentials_url", R"({"url":"HTTPS://turn.example"})").error(),
            "TURN credentials URL must use HTTPS.");
  ASSERT_TRUE(call("set_turn_credentials_url", R"({"url":" https://turn.example/c "})").ok());
  EXPECT_EQ(on_disk().turn_credentials_url, "https://turn.example/c");
  // A blank URL is stored as no URL at all (nullopt), not as an empty string.
  ASSERT_TRUE(call("set_turn_credentials_url", R"({"url":"  "})").ok());
  EXPECT_EQ(on_disk().turn_credentials_url, std::nullopt);
  // turn_urls records each applied URL in order, the set one and then the cleared one; the two
  // refused URLs never reach it.
  EXPECT_EQ(turn_urls, (std::vector<std::optional<std::string>>{"https://turn.example/c", std::nullopt}));

  // Turning approval off clears ask_to_accept in the shared secrets, and their accepted list is
  // expected to be non-empty afterwards.
  ASSERT_TRUE(call("set_options", R"({"askToAccept":false})").ok());
  EXPECT_FALSE(desktop.state.secrets->value.ask_to_accept);
  EXPECT_FALSE(desktop.state.secrets->value.accepted.empty());
  ASSERT_TRUE(call("set_screen_blanking", R"({"enabled":true})").ok());
  ASSERT_TRUE(call("set_auto_lock", R"({"enabled":true})").ok());
  EXPECT_TRUE(on_disk().blank_screen_on_connect);
  EXPECT_TRUE(on_disk().lock_after_disconnect);
}

// The host registers again only for a change of what the server holds of it
// (its server, its name): the server counts each id's registrations, and a
// person trying settings out must not spend them on changes that alter nothing.
TEST_F(DesktopCommands, OnlyAChangedServerOrNameRegistersAgain) {
  // registers says whether that call must end with a Reconnect sent to the host agent.
  struct Case {
    const char* name;
    const char* args;
    bool registers;
  };
  const Case cases[] = {
      {"set_server", R"({"server":"http://127.0.0.1:21118","name":"test-pc"})", false},
      {"set_server", R"({"server":" http://127.0.0.1:21118 ","name":""})", false},
      {"enable_lan_server", R"({"enable":false})", false},
      {"enable_lan_server", R"({"enable":true})", false},  // the own server, as before
      {"enable_internet", R"({"enable":true})", false},
      {"set_server", R"({"server":"http://127.0.0.1:21118","name":"desk"})", true},
      {"set_server", R"({"server":"http://10.1.2.3:21118","name":"desk"})", true},
      {"enable_lan_server", R"({"enable":true})", true},
      {"join_team", R"({"code":"ABCD-2345"})", true},
      {"join_team", R"({"code":"ABCD-2345"})", false},
      {"enable_internet", R"({"enable":true})", false},  // the server runs: the team's server stays
  };
  for (const auto& c : cases) {
    auto done = call(c.name, c.args);
    // Every case must succeed; the message names the command and arguments that failed.
    ASSERT_TRUE(done) << c.name << " " << c.args << ": " << done.error();
    EXPECT_EQ(reconnected(), c.registers) << c.name << " " << c.args;
  }
}

TEST_F(DesktopCommands, ASettingWhoseSaveFailsNeverTakesEffect) {
  // From here on, every save of host.json fails until mend_saves().
  break_saves();
  struct Case {
    const char* name;
    const char* args;
  };
  const Case cases[] = {
      {"set_server", R"({"server":"http://10.9.9.9","name":"other"})"},
      {"set_turn_credentials_url", R"({"url":"https://turn.example"})"},
      {"enable_lan_server", R"({"enable":false})"},
      {"set_options", R"({"askToAccept":false})"},
      {"set_screen_blanking", R"({"enabled":true})"},
      {"set_auto_lock", R"({"enabled":true})"},
      {"set_permanent_password", R"({"password":"long enough"})"},
      {"enable_internet", R"({"enable":true})"},
      {"join_team", R"({"code":"ABCD-2345"})"},
  };
  // Snapshots of the in-memory config and secrets taken before any command, to compare against
  // after each failed one.
  const host::HostConfig before = config();
  const host::HostSecrets secrets_before = desktop.state.secrets->value;
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_FALSE(r.error().empty());
    // Checked after every case, so a command that changed memory before its save failed is caught
    // at that command.
    EXPECT_EQ(config(), before) << c.name << " left a change that is not on disk";
  }
  // None of the failed commands may have a side effect: nothing is sent to the host, no TURN URL
  // is applied, and no server or exposure is started.
  EXPECT_TRUE(received().empty()) << "nothing is told after a failed save";
  EXPECT_TRUE(turn_urls.empty());
  EXPECT_EQ(server_starts, 0);
  EXPECT_EQ(exposure_starts, 0);
  EXPECT_EQ(desktop.state.secrets->value.ask_to_accept, secrets_before.ask_to_accept);

  mend_saves();
  // With saves working again the same kind of command succeeds, so the failures above came from
  // the save alone.
  ASSERT_TRUE(call("set_screen_blanking", R"({"enabled":true})").ok());
  EXPECT_TRUE(on_disk().blank_screen_on_connect);
}

TEST_F(DesktopCommands, PermanentPasswordNeedsEightBytes) {
  // Seven bytes are refused, and the in-memory config gets no permanent password.
  EXPECT_EQ(call("set_permanent_password", R"({"password":"1234567"})").error(), "Use at least 8 characters.");
  EXPECT_FALSE(config().permanent);
  // The length is counted in bytes: each é is two bytes in UTF-8, so four of them make the eight
  // needed.
  ASSERT_TRUE(call("set_permanent_password", R"({"password":"\u00e9\u00e9\u00e9\u00e9"})").ok());  // 8 bytes
  ASSERT_TRUE(call("set_permanent_password", R"({"password":" spaced out "})").ok());
  ASSERT_TRUE(on_disk().permanent);
  // The password is hashed with its spaces kept, so the stored secret matches the hash of " spaced
  // out " with the stored salt.
  EXPECT_EQ(protocol::joined_hash(on_disk().permanent->salt, " spaced out "), on_disk().permanent->secret);
  EXPECT_EQ(desktop.state.secrets->value.accepted.front().permanent, true);
}

TEST_F(DesktopCommands, QuitOnlyWithTheAccessPassword) {
  // Each typed value differs from abcd2345 by a trailing space, by case, by a missing character,
  // or is empty; all are refused, so the match is exact.
  for (const char* typed : {"abcd2345 ", "ABCD2345", "", "abcd234"}) {
    EXPECT_EQ(call("quit_app", nlohmann::json{{"password", typed}}.dump()).error(), "Incorrect Lanternwick password.");
  }
  EXPECT_TRUE(quit_codes.empty());
  ASSERT_TRUE(call("set_permanent_password", R"({"password":"the real one"})").ok());
  // Once a permanent password is saved, abcd2345 no longer quits; only the permanent password
  // does.
  EXPECT_EQ(call("quit_app", R"({"password":"abcd2345"})").error(), "Incorrect Lanternwick password.");
  EXPECT_FALSE(desktop.state.quitting->load());
  ASSERT_TRUE(call("quit_app", R"({"password":"the real one"})").ok());
  EXPECT_TRUE(desktop.state.quitting->load());
  // A successful quit sets the quitting flag and records one exit code, 0.
  EXPECT_EQ(quit_codes, std::vector<int>{0});
}

TEST_F(DesktopCommands, NewPasswordReplacesTheOneTimePassword) {
  auto fresh = call("new_password");
  ASSERT_TRUE(fresh.ok());
  // The command answers with a JSON string holding the new password, eight characters long.
  const std::string password = nlohmann::json::parse(*fresh);
  EXPECT_EQ(password.size(), 8u);
  EXPECT_EQ(nlohmann::json::parse(*call("get_info"))["password"], password);
  // The old abcd2345 no longer quits, while the new password does.
  EXPECT_FALSE(call("quit_app", R"({"password":"abcd2345"})").ok());
  EXPECT_TRUE(call("quit_app", nlohmann::json{{"password", password}}.dump()).ok());
  ASSERT_TRUE(call("disconnect_all").ok());
  // disconnect_all is sent to the host agent as a DisconnectAll command.
  EXPECT_TRUE(std::holds_alternative<host::command::DisconnectAll>(received().at(0)));
}

TEST_F(DesktopCommands, ServerStateShowsAFailureNotRunning) {
  // Makes the fake server's start fail with this text.
  server_failure = "cannot listen on 0.0.0.0:21118: Address already in use";
  auto r = call("enable_lan_server", R"({"enable":true})");
  ASSERT_TRUE(r.ok()) << r.error();
  // The call still succeeds and reports a failed state; the "cannot listen" text is rewritten to
  // name the busy port 21118.
  EXPECT_EQ(*r, R"({"state":"failed","error":"port 21118 is busy: Address already in use"})");
  EXPECT_EQ(nlohmann::json::parse(*call("get_info"))["server_state"]["state"], "failed");
  // A failed start sends no Reconnect: the host keeps the server it already had.
  EXPECT_FALSE(reconnected()) << "the server it had already";
  // Internet exposure is refused with the server's error and is never started.
  EXPECT_EQ(call("enable_internet", R"({"enable":true})").error(), "port 21118 is busy: Address already in use");
  EXPECT_EQ(exposure_starts, 0);

  server_failure = "cannot open the audit log: Permission denied";
  // A failure that is not about listening is passed on with its text unchanged.
  EXPECT_EQ(*call("enable_lan_server", R"({"enable":true})"),
            R"({"state":"failed","error":"cannot open the audit log: Permission denied"})");

  server_failure.clear();
  auto running = call("enable_lan_server", R"({"enable":true})");
  // A successful start reports "running" with an http LAN URL.
  EXPECT_NE(running->find(R"("state":"running","lan_url":"http://)"), std::string::npos) << *running;
  // Disabling while the server runs returns the same running state, because it keeps serving.
  EXPECT_EQ(*call("enable_lan_server", R"({"enable":false})"), *running);  // keeps serving
  EXPECT_EQ(server_starts, 4);
}

TEST_F(DesktopCommands, InternetExposureKeepsOneTeamCode) {
  auto first = call("enable_internet", R"({"enable":true})");
  ASSERT_TRUE(first.ok()) << first.error();
  // The command answers with the team code as a JSON string: nine characters, the shape ABCD-2345.
  const std::string code = nlohmann::json::parse(*first);
  EXPECT_EQ(code.size(), 9u);
  EXPECT_EQ(on_disk().team_code, code);
  EXPECT_TRUE(on_disk().internet);
  // A second enable returns the same code but starts the exposure again, so there are two starts.
  EXPECT_EQ(*call("enable_internet", R"({"enable":true})"), *first);
  EXPECT_EQ(exposure_starts, 2);
  // Disabling also returns the code; it clears internet on disk, hands nullopt as the last team
  // code, and stops the exposure once.
  EXPECT_EQ(*call("enable_internet", R"({"enable":false})"), *first);
  EXPECT_FALSE(on_disk().internet);
  EXPECT_EQ(team_codes.back(), std::nullopt);
  EXPECT_EQ(exposure_stops, 1);
}

TEST_F(DesktopCommands, StartAtLoginFollowsTheStoredPassword) {
  const auto entry = desktop.services.autostart_dir / "lanternwick.desktop";
  EXPECT_EQ(call("set_start_at_login", R"({"enabled":true})").error(),
            "Set a permanent access password before enabling start at login. The one-time password is not "
            "available while Lanternwick is hidden.");
  // A password that never reached host.json does not count.
  set_config([](host::HostConfig& c) { c.permanent = *host::make_credentials("in memory only"); });
  // The check reads the saved config, so a password set only in memory is still refused.
  EXPECT_FALSE(call("set_start_at_login", R"({"enabled":true})").ok());
  ASSERT_TRUE(call("set_permanent_password", R"({"password":"stored now"})").ok());
  ASSERT_TRUE(call("set_start_at_login", R"({"enabled":true})").ok());
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The Exec line quotes the program path, which contains a space, and adds --background.
  EXPECT_NE(text.find("Exec=\"/opt/Lan ternwick/lanternwick\" --background\n"), std::string::npos) << text;
  // Masking with perms::all compares only the permission bits: the entry must be readable and
  // writable by its owner alone.
  EXPECT_EQ(std::filesystem::status(entry).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(nlohmann::json::parse(*call("get_info"))["start_at_login"]);

  ASSERT_TRUE(call("set_start_at_login", R"({"enabled":false})").ok());
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Disabling again with no entry left is not an error.
  EXPECT_TRUE(call("set_start_at_login", R"({"enabled":false})").ok());  // nothing to remove
  EXPECT_FALSE(nlohmann::json::parse(*call("get_info"))["start_at_login"]);

  // An entry that cannot be removed is reported, not taken for gone.
  std::filesystem::create_directories(entry / "inside");
  EXPECT_FALSE(call("set_start_at_login", R"({"enabled":false})").ok());
}

TEST_F(DesktopCommands, TwoFactorSetupConfirmAndAttemptLimit) {
  auto begun = call("begin_two_factor");
  ASSERT_TRUE(begun.ok()) << begun.error();
  auto setup = nlohmann::ordered_json::parse(*begun);
  // ordered_json keeps the answer's key order, so this checks that "secret" comes first.
  EXPECT_EQ(setup.begin().key(), "secret");
  auto png = p2p::base64_decode(setup["qr_base64"].get<std::string>());
  ASSERT_TRUE(png);
  // A PNG file begins with one byte followed by "PNG".
  EXPECT_EQ(png->substr(1, 3), "PNG");
  const std::string secret = setup["secret"];
  auto totp = host::build_totp(secret, "test-pc");
  ASSERT_TRUE(totp.ok());

  EXPECT_EQ(call("confirm_two_factor", R"({"code":"000000"})").error(),
            "Invalid code. Check the code and your phone's clock.");
  const auto now = static_cast<std::uint64_t>(clock.unix_secs());
  break_saves();
  // The code is right for now, but the save is broken, so two-factor must stay off in memory.
  auto failed = call("confirm_two_factor", nlohmann::json{{"code", totp->code_at_time(now)}}.dump());
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(config().two_factor);
  mend_saves();
  // Moves the manual clock one 30-second step forward, and the next line uses that step's code.
  clock.advance(30s);
  auto codes = call("confirm_two_factor", nlohmann::json{{"code", totp->code_at_time(now + 30)}}.dump());
  ASSERT_TRUE(codes.ok()) << codes.error();
  // A confirm that succeeds answers with ten recovery codes.
  EXPECT_EQ(nlohmann::json::parse(*codes).size(), 10u);
  EXPECT_TRUE(on_disk().two_factor);
  // Nothing of the second factor is registered: the host stays online, and
  // the viewers it let in without one are ended.
  const auto told = received();
  // The only thing sent to the host is DisconnectAll; no Reconnect is sent.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<host::command::DisconnectAll>(told.front()));
  EXPECT_EQ(call("begin_two_factor").error(), "Two-factor authentication is already enabled.");

  // Three attempts so far; five more wrong ones fill the window of 300 s.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(call("disable_two_factor", R"({"code":"000000"})").error(),
              "Invalid or already used code. Use a fresh authenticator code or a recovery code.");
  const std::string recovery = nlohmann::json::parse(*codes)[0];
  // The recovery code is valid, yet it is refused while the window holds eight attempts, so the
  // limit is checked before the code.
  EXPECT_EQ(call("disable_two_factor", nlohmann::json{{"code", recovery}}.dump()).error(),
            "Too many attempts. Wait five minutes.");
  // The clock has moved 30 s and then 270 s, so the first attempt leaves the 300 s window and one
  // more attempt is allowed.
  clock.advance(270s);  // the first attempt is now 300 s old
  ASSERT_TRUE(call("disable_two_factor", nlohmann::json{{"code", recovery}}.dump()).ok());
  EXPECT_FALSE(on_disk().two_factor);
  // Cancelling when no setup is pending answers with JSON null.
  EXPECT_EQ(call("cancel_two_factor").value(), "null");
}

TEST_F(DesktopCommands, OpenViewerResolvesTheTargetAndOpensItsWindow) {
  // Spaces in the typed ID are dropped to give 123456789.
  auto r = call("open_viewer", R"({"id":"  123 456 789 "})");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(windows.opened.size(), 1u);
  // The label is "remote-", the ID, and a number that counts the viewer windows opened so far.
  EXPECT_EQ(windows.opened[0].label, "remote-123456789-1");
  EXPECT_EQ(windows.opened[0].title, "Lanternwick \u2014 123456789");
  // The configured server is this PC's own: the page gets none.
  EXPECT_EQ(windows.opened[0].init_script,
            R"(window.__OSTRANE__ = {"embedded":true,"id":"123456789","p2p":true,"server":null};)");
  // An ID is looked up with a 900 ms query that ends at the first answer.
  EXPECT_EQ(queries.at(0).query, net::Query::for_id("123456789"));
  EXPECT_EQ(queries[0].timeout, 900ms);
  EXPECT_TRUE(queries[0].first_only);

  set_config([](host::HostConfig& c) { c.server = "10.1.2.3:21118/ws/host"; });
  ASSERT_TRUE(call("open_viewer", R"({"id":"ID 123-456-789"})").ok());
  EXPECT_NE(windows.opened[1].init_script.find(R"("server":"http://10.1.2.3:21118")"), std::string::npos);
  EXPECT_EQ(windows.opened[1].label, "remote-123456789-2");
  // With the screen area the fixture starts with, the window opens at 1280 by 800.
  EXPECT_EQ(std::pair(windows.opened[1].width, windows.opened[1].height), std::pair(1280, 800));

  // A LAN answer names the server; one whose id or server is unusable is ignored.
  lan_answers = {{"12ab\"</script>", "evil", "http://10.0.0.9:21118", true},
                 {"123456789", "pc", "javascript:alert(1)", true},
                 {"987654321", "pc", "http://192.168.1.20:21118", true}};
  // An IP address is queried with Query::any() sent to that address on port 21119. The first
  // answer is ignored for its id, the second for its javascript: server, and the third is used
  // without p2p.
  ASSERT_TRUE(call("open_viewer", R"({"id":"192.168.1.20:21118"})").ok());
  EXPECT_EQ(queries.back().query, net::Query::any());
  EXPECT_EQ(queries.back().targets.at(0).address().to_string(), "192.168.1.20");
  EXPECT_EQ(queries.back().targets.at(0).port(), 21119);
  EXPECT_EQ(windows.opened[2].init_script,
            R"(window.__OSTRANE__ = {"embedded":true,"id":"987654321","p2p":false,"server":"http://192.168.1.20:21118"};)");

  struct Refused {
    const char* typed;
    std::string text;
  };
  lan_answers = {{std::nullopt, "pc", "", false}};
  // IPv6, a short ID and empty input get the format hint; a host name, an octet over 255 or one
  // with a leading zero are called invalid; an answer without an ID means not ready.
  const Refused refused[] = {
      {"12345", "Enter a remote ID (9 digits) or an IP address"},
      {"", "Enter a remote ID (9 digits) or an IP address"},
      {"fe80::1", "Enter a remote ID (9 digits) or an IP address"},
      {"pc.local", "'pc.local' is not a valid IP address or ID"},
      {"10.0.0.300", "'10.0.0.300' is not a valid IP address or ID"},
      {"010.0.0.1", "'010.0.0.1' is not a valid IP address or ID"},
      {"10.0.0.5", "That PC is not ready yet (no ID). Try again in a few seconds."},
  };
  for (const auto& c : refused)
    EXPECT_EQ(call("open_viewer", nlohmann::json{{"id", c.typed}}.dump()).error(), c.text) << c.typed;
  lan_answers.clear();
  // With no LAN answer at all, the error names the address.
  EXPECT_EQ(call("open_viewer", R"({"id":"10.0.0.5"})").error(),
            "No Lanternwick answered at 10.0.0.5. Make sure Lanternwick is open there and allowed in Windows Firewall.");
  // None of the refused targets opened a window.
  EXPECT_EQ(windows.opened.size(), 3u);

  // Refused targets use up no number; a smaller screen makes the window smaller.
  windows.area = std::pair(1024, 700);
  ASSERT_TRUE(call("open_viewer", R"({"id":"123456789"})").ok());
  // The number is 4 after three windows, so the refused targets did not advance it. The smaller
  // area shrinks the window to 1024 by 700.
  EXPECT_EQ(windows.opened[3].label, "remote-123456789-4");
  EXPECT_EQ(std::pair(windows.opened[3].width, windows.opened[3].height), std::pair(1024, 700));
}

TEST_F(DesktopCommands, NetworkQueriesOfThePage) {
  lan_answers = {{"123456789", "a", "http://192.168.1.2:21118", true}, {std::nullopt, "b", "http://192.168.1.3:21118", true}};
  // Each LAN answer is listed as an object; a missing ID becomes null.
  EXPECT_EQ(*call("discover_servers"),
            R"([{"id":"123456789","name":"a","server":"http://192.168.1.2:21118","is_server":true},)"
            R"({"id":null,"name":"b","server":"http://192.168.1.3:21118","is_server":true}])");
  // Server discovery uses Query::server() for 1200 ms and gathers every answer, not only the
  // first.
  EXPECT_EQ(queries.back().query, net::Query::server());
  EXPECT_EQ(queries.back().timeout, 1200ms);
  EXPECT_FALSE(queries.back().first_only);
  EXPECT_EQ(*call("get_turn_ice_servers"), R"([{"urls":"stun:a:1"}])");
  // join_team answers with the team's server URL, saves both the code and that server, and sends
  // Reconnect.
  EXPECT_EQ(*call("join_team", R"({"code":"ABCD-2345"})"), R"("https://team.example")");
  EXPECT_EQ(on_disk().team_code, "ABCD-2345");
  EXPECT_EQ(on_disk().server, "https://team.example");
  EXPECT_TRUE(reconnected());
  EXPECT_EQ(call("join_team", R"({"code":"nope"})").error(), "A team code looks like ABCD-2345 (8 letters/digits).");
  // A code that is not a string fails with an error naming the command in backticks.
  EXPECT_NE(call("join_team", R"({"code":7})").error().find("`join_team`"), std::string::npos);
  ASSERT_TRUE(call("wake_on_lan", R"({"mac":"00:11:22:AA:BB:CC","broadcast":"192.168.1.255"})").ok());
  EXPECT_EQ(wakes, std::vector<std::string>{"00:11:22:AA:BB:CC"});
}

TEST_F(DesktopCommands, HostEventsUpdateStateThenReachThePages) {
  std::vector<std::pair<std::string, std::string>> targets;
  std::vector<std::string> tokens;
  // The callback records each registered ID with its viewer URL and the token passed along; the
  // third hook is left null.
  ForwarderHooks hooks{&windows, [&](const std::string& id, const std::string& viewer, const std::string& token) {
                         targets.emplace_back(id, viewer);
                         tokens.push_back(token);
                       }, nullptr};
  set_config([](host::HostConfig& c) { c.server = "https://example.org/ws/host/"; });
  forward_host_event(desktop.state, hooks, host::status::Connecting{"wss://example.org/ws/host"});
  EXPECT_EQ(desktop.state.status->value, "Connecting\u2026");
  forward_host_event(desktop.state, hooks, host::status::Registered{"123456789", {}});
  EXPECT_EQ(desktop.state.status->value, "Ready");
  EXPECT_EQ(desktop.state.registered_id->value, "123456789");
  EXPECT_EQ(targets.at(0), (std::pair<std::string, std::string>{"123456789", "wss://example.org/ws/viewer"}));
  forward_host_event(desktop.state, hooks, host::status::Disconnected{"gone"});
  EXPECT_EQ(desktop.state.status->value, "Offline: gone");
  // A disconnect changes the status but keeps the registered ID.
  EXPECT_EQ(desktop.state.registered_id->value, "123456789");
  forward_host_event(desktop.state, hooks, host::status::ApprovalRequest{7, "10.0.0.2"});
  forward_host_event(desktop.state, hooks, host::status::Error{"bad"});
  // An Error event does not change the status line.
  EXPECT_EQ(desktop.state.status->value, "Offline: gone");
  EXPECT_EQ(windows.brought_forward, 1);
  // Each forwarded event so far reached the pages as one event, five in all, and only the approval
  // request brought a window forward.
  ASSERT_EQ(windows.events.size(), 5u);
  EXPECT_EQ(windows.events[3], (std::pair<std::string, std::string>{
                                   "host-event", R"({"type":"approval_request","sid":7,"ip":"10.0.0.2"})"}));
  // Registered on another server than the settings name (a server for this
  // run, a team's server found since): direct viewers are bridged there.
  forward_host_event(desktop.state, hooks,
                     host::status::Registered{"123456789", "ws://127.0.0.1:31400/ws/host", "d1rec7"});
  EXPECT_EQ(targets.at(1), (std::pair<std::string, std::string>{"123456789", "ws://127.0.0.1:31400/ws/viewer"}));
  EXPECT_EQ(windows.events[4].second, R"({"type":"error","message":"bad"})");
  // The server's token for the direct channels goes to the direct path, never to a page.
  EXPECT_EQ(tokens, (std::vector<std::string>{"", "d1rec7"}));
  EXPECT_EQ(windows.events.at(5).second, R"({"type":"registered","id":"123456789"})");
}

TEST_F(DesktopCommands, LanAnnouncementFollowsSettingsIdAndServer) {
  host::Locked<net::LanAnnouncement> announcement;
  set_config([](host::HostConfig& c) {
    c.server = "  ";
    c.id = std::nullopt;
  });
  // A blank server is announced as empty, with no ID and no running server.
  refresh_lan_announcement(announcement, desktop.state);
  EXPECT_EQ(announcement.value.name, "test-pc");
  EXPECT_EQ(announcement.value.server, "");
  EXPECT_EQ(announcement.value.id, std::nullopt);
  EXPECT_FALSE(announcement.value.server_running);

  set_config([](host::HostConfig& c) {
    c.server = "wss://example.org/ws/host";
    c.id = "111111111";
  });
  desktop.state.server->start();
  refresh_lan_announcement(announcement, desktop.state);
  // A wss host URL is announced as the https origin, without its path.
  EXPECT_EQ(announcement.value.server, "https://example.org");
  EXPECT_EQ(announcement.value.id, "111111111");
  EXPECT_TRUE(announcement.value.server_running);
  // Once the server is started the announcement says so and gives port 21118.
  EXPECT_EQ(announcement.value.port, 21118);
  desktop.state.registered_id->value = "222222222";
  refresh_lan_announcement(announcement, desktop.state);
  // The registered ID takes precedence over the ID in the config.
  EXPECT_EQ(announcement.value.id, "222222222");
}

}  // namespace
}  // namespace lw::desktop::test
