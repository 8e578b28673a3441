// The command interface over raw JSON: argument kinds, missing and extra
// members, who may call what, and the refusals' texts.
#include <gtest/gtest.h>

#include <random>

#include "core/utf8.h"
#include "desktop/command_args.h"
#include "desktop_fixture.h"

namespace lw::desktop::test {
namespace {

class CommandInterface : public ::testing::Test, public DesktopFixture {};

TEST_F(CommandInterface, ArgumentKindsAreTakenOrRefusedByKey) {
  struct Case {
    std::string args;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"sid":4294967295,"accept":true})", true},
      {R"({"sid":0,"accept":false,"extra":[1,2]})", true},
      {R"({"sid":-1,"accept":true})", false},
      {R"({"sid":4294967296,"accept":true})", false},
      {R"({"sid":7.0,"accept":true})", false},
      {R"({"sid":1e3,"accept":true})", false},
      {R"({"sid":"7","accept":true})", false},
      {R"({"sid":7,"accept":"true"})", false},
      {R"({"sid":7,"accept":1})", false},
      {R"({"sid":7})", false},
      {R"([7,true])", false},
      {R"(null)", false},
      {R"(not json)", false},
  };
  for (const auto& c : cases) {
    auto result = call("respond", c.args);
    EXPECT_EQ(result.ok(), c.accepted) << c.args << " -> " << (result ? *result : result.error());
    auto got = received();
    EXPECT_EQ(got.size(), c.accepted ? 1u : 0u) << c.args;
    if (!c.accepted) {
      EXPECT_NE(result.error().find("`respond`"), std::string::npos) << result.error();
    }
  }
  auto missing = call("respond", R"({"accept":true})");
  EXPECT_EQ(missing.error(), "invalid args `sid` for command `respond`: command respond missing required key sid");
  auto exact = call("respond", R"({"sid":4294967295,"accept":true})");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, "null");
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<host::command::Respond>(got[0]), (host::command::Respond{4294967295u, true}));
}

TEST_F(CommandInterface, OptionalStringIsNoneWhenMissingOrNull) {
  set_config([](host::HostConfig& c) { c.permanent = *host::make_credentials("old password"); });
  for (const char* args : {"{}", R"({"password":null})", "[]"}) {
    set_config([](host::HostConfig& c) { c.permanent = *host::make_credentials("old password"); });
    ASSERT_TRUE(call("set_permanent_password", args).ok()) << args;
    EXPECT_FALSE(config().permanent) << args;
  }
  EXPECT_FALSE(call("set_permanent_password", R"({"password":12345678})").ok());
}

TEST_F(CommandInterface, NamesMatchExactly) {
  for (const char* name : {"get_info ", "GET_INFO", "get_inf", "", "quit"}) {
    auto r = call(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "command " + std::string(name) + " not found");
    EXPECT_EQ(command_run(name), CommandRun::unknown);
  }
  EXPECT_EQ(command_run("get_info"), CommandRun::inline_);
  EXPECT_EQ(command_run("p2p_signal"), CommandRun::waiting);
  EXPECT_EQ(command_run("open_viewer"), CommandRun::waiting);
}

TEST_F(CommandInterface, ViewerWindowsMayCallOnlyTheViewerPagesCommands) {
  const std::string acl = "Command get_info not allowed by ACL";
  // What the viewer page needs runs from a remote window.
  EXPECT_TRUE(call("get_turn_ice_servers", "{}", "remote-123456789-1").ok());
  auto signal = call("p2p_signal", R"({"id":"123456789","sdp":"offer"})", "remote-123456789-1");
  ASSERT_TRUE(signal.ok()) << signal.error();
  EXPECT_EQ(*signal, R"({"sdp":"offer for 123456789"})");

  // Everything else is refused before it runs: no password, no quit, no answer to an approval.
  for (const char* name : {"get_info", "new_password", "respond", "disconnect_all", "quit_app", "set_server",
                           "set_permanent_password", "set_start_at_login", "enable_internet", "open_viewer",
                           "discover_servers", "join_team", "wake_on_lan", "enable_lan_server"}) {
    auto r = call(name, R"({"password":"abcd2345","sid":1,"accept":true})", "remote-123456789-1");
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "Command " + std::string(name) + " not allowed by ACL");
  }
  EXPECT_TRUE(received().empty());
  EXPECT_TRUE(quit_codes.empty());
  EXPECT_FALSE(desktop.state.quitting->load());
  EXPECT_EQ(call("get_info", "{}", "Main").error(), acl);

  // Security settings keep their own text, after the arguments were read.
  for (const char* name : {"set_auto_lock", "begin_two_factor", "cancel_two_factor", "confirm_two_factor",
                           "disable_two_factor"}) {
    auto r = call(name, R"({"enabled":true,"code":"123456"})", "remote-123456789-1");
    EXPECT_EQ(r.error(), kMainWindowOnly) << name;
  }
  EXPECT_NE(call("set_auto_lock", "{}", "remote-1-1").error().find("missing required key enabled"),
            std::string::npos);
  EXPECT_FALSE(config().lock_after_disconnect);

  // A page not served by the program calls nothing, not even from "main".
  EXPECT_EQ(call("get_info", "{}", "main", false).error(), acl);
  EXPECT_EQ(call("p2p_signal", R"({"id":"1","sdp":"x"})", "remote-1-1", false).error(),
            "Command p2p_signal not allowed by ACL");
}

TEST_F(CommandInterface, GetInfoReportsEveryMemberInOrder) {
  auto info = call("get_info", R"({"ignored":1})");
  ASSERT_TRUE(info.ok()) << info.error();
  auto j = nlohmann::ordered_json::parse(*info);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "password", "server", "name", "permanent", "ask_to_accept", "blank_screen_on_connect",
                      "screen_blanking_supported", "auto_lock_supported", "lock_after_disconnect", "two_factor_enabled",
                      "recovery_codes_remaining", "start_at_login", "start_at_login_supported", "run_server",
                      "server_state", "status", "discovery_off", "lan_ip", "internet", "internet_state", "team_code",
                      "turn_credentials_url", "version"}));
  EXPECT_TRUE(j["id"].is_null());
  EXPECT_EQ(j["password"], "abcd2345");
  EXPECT_EQ(j["server"], "http://127.0.0.1:21118");
  EXPECT_EQ(j["status"], "Starting\u2026");
  EXPECT_EQ(j["server_state"].dump(), R"({"state":"off"})");
  EXPECT_EQ(j["internet_state"].dump(), R"({"state":"off"})");
  EXPECT_EQ(j["recovery_codes_remaining"], 0);
  EXPECT_EQ(j["version"], "0.5.6") << "a fixed text, not the program's version";
  // The id of this run wins over the stored one.
  set_config([](host::HostConfig& c) { c.id = "111111111"; });
  EXPECT_EQ(nlohmann::json::parse(*call("get_info"))["id"], "111111111");
  desktop.state.registered_id->value = "222222222";
  EXPECT_EQ(nlohmann::json::parse(*call("get_info"))["id"], "222222222");
}

TEST(CommandArgsReader, SurvivesArbitraryBytes) {
  std::mt19937 random(14);
  const std::string seeds[] = {R"({"sid":1,"accept":true,"code":"12"})", R"({"password":"\u00e9"})", "[]", "{}"};
  for (int i = 0; i < 3000; ++i) {
    std::string text = seeds[static_cast<std::size_t>(i) % 4];
    for (int n = 0; n < 4; ++n)
      text[random() % text.size()] = static_cast<char>(random() % 256);
    if (i % 7 == 0) text.push_back(static_cast<char>(0xff));
    CommandArgs args("respond", text);
    for (const char* key : {"sid", "accept", "code", "password"}) {
      auto s = args.string(key);
      auto o = args.optional_string(key);
      auto b = args.boolean(key);
      auto u = args.u32(key);
      for (const std::string* error : {s ? nullptr : &s.error(), o ? nullptr : &o.error(), b ? nullptr : &b.error(),
                                       u ? nullptr : &u.error()}) {
        if (error) {
          EXPECT_TRUE(utf8::is_valid(*error)) << text;
        }
      }
    }
  }
}

}  // namespace
}  // namespace lw::desktop::test
