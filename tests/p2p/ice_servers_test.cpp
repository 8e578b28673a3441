// ICE server list and TURN credentials, against an HTTPS stand-in whose
// certificate a test CA signed; only that CA is trusted.
#include <gtest/gtest.h>

#include "p2p/ice_servers.h"
#include "p2p/settings.h"
#include "support/p2p/turn_credentials_stand_in.h"

namespace lw::p2p {
namespace {

using test::TurnCredentialsStandIn;

const std::string kNoTurn = "TURN credentials response did not contain a usable TURN server.";
const std::string kNotArray = "TURN credentials endpoint must return an ICE server array.";
const std::string kNotHttps = "TURN credentials endpoint must use HTTPS.";

TEST(TurnCredentials, ReadsTheServicesAnswer) {
  struct Case {
    const char* body;
    std::string error;  // empty: success
    std::vector<IceServerEntry> entries;
  };
  const Case cases[] = {
      {R"([{"urls":"turn:t.example:3478","username":"u","credential":"c"}])", "",
       {{{"turn:t.example:3478"}, "u", "c"}}},
      {R"([{"urls":["turn:a","http://x",5,"TURN:b","turns:c"]},{"urls":"stun:s"},7,{"urls":[]},{"urls":5},{"nourls":1}])", "",
       {{{"turn:a", "turns:c"}, "", ""}, {{"stun:s"}, "", ""}}},
      {R"([{"urls":"turn:a","username":5,"credential":null,"extra":true}])", "", {{{"turn:a"}, "", ""}}},
      {R"([{"urls":["stun:a","stuns:b"]}])", kNoTurn, {}},
      {"[]", kNoTurn, {}},
      {R"({"urls":"turn:a"})", kNotArray, {}},
      {"\"turn:a\"", kNotArray, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_turn_credentials(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error();
      EXPECT_EQ(*r, c.entries) << c.body;
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
  auto bad = parse_turn_credentials("[{");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("invalid TURN credentials response: ")) << bad.error();
}

TEST(IceServerList, StunFirstThenEntriesWithSortedMembers) {
  const auto list = ice_server_list({"stun:a:19302", "stun:b:3478"}, {{{"turn:t"}, "u", "c"}});
  EXPECT_EQ(list.dump(),
            R"([{"urls":"stun:a:19302"},{"urls":"stun:b:3478"},{"credential":"c","urls":["turn:t"],"username":"u"}])");
  const auto stun = default_stun_urls();
  ASSERT_EQ(stun.size(), 2u);
  EXPECT_EQ(stun[0].size(), 28u);
  EXPECT_TRUE(stun[0].ends_with(":19302"));
  EXPECT_EQ(stun[1].size(), 29u);
  EXPECT_TRUE(stun[1].ends_with(":3478"));
}

class TurnServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DirectPathSettings settings;
    settings.ca_file = service.ca().ca_file().string();
    set_direct_path_settings(settings);
  }
  void TearDown() override {
    set_direct_path_settings({});
    store_turn_credentials_url(std::nullopt);
  }
  TurnCredentialsStandIn service;
};

TEST_F(TurnServiceTest, FetchesOverHttpsFromTheTrustedCaOnly) {
  service.reply(200, R"([{"urls":"turn:127.0.0.1:3478","username":"u","credential":"c"}])");
  store_turn_credentials_url(service.url());
  auto list = turn_ice_servers();
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[2]["urls"], nlohmann::json::array({"turn:127.0.0.1:3478"}));

  // Without the test CA the service's certificate is not trusted.
  const test::TestCa other_ca;
  DirectPathSettings other;
  other.ca_file = other_ca.ca_file().string();
  set_direct_path_settings(other);
  auto refused = fetch_turn_credentials(service.url());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("TURN credentials request failed: ")) << refused.error();
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
  EXPECT_EQ(refused.error().find("secret"), std::string::npos) << "the address (and its key) is never in an error";
}

TEST_F(TurnServiceTest, ReportsEveryFailureWithItsText) {
  for (unsigned status : {401u, 500u}) {
    service.reply(status, R"([{"urls":"turn:a"}])");
    auto r = fetch_turn_credentials(service.url());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "TURN credentials request failed: HTTP status " + std::to_string(status));
  }
  service.reply(200, R"({"urls":"turn:a"})");
  EXPECT_EQ(fetch_turn_credentials(service.url()).error(), kNotArray);
  service.reply(200, "not json");
  EXPECT_TRUE(fetch_turn_credentials(service.url()).error().starts_with("invalid TURN credentials response: "));
  service.reply(200, "[\"\xff\"]");
  EXPECT_TRUE(fetch_turn_credentials(service.url()).error().starts_with("could not read TURN credentials response: "));
  service.reply(200, std::string((10u << 20) + 1, ' '));
  EXPECT_TRUE(fetch_turn_credentials(service.url()).error().starts_with("could not read TURN credentials response: "));

  const int before = service.requests();
  const std::string https_url = service.url();
  for (const std::string& url : {" " + https_url, "HTTPS://" + https_url.substr(8), "http://" + https_url.substr(8), std::string("https:/")}) {
    store_turn_credentials_url(url);
    auto r = turn_ice_servers();
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error(), kNotHttps) << url;
  }
  EXPECT_EQ(service.requests(), before) << "no request for an address that is not https";
}

TEST_F(TurnServiceTest, BlankAddressGivesTheStunServersAlone) {
  for (const auto& url : {std::optional<std::string>(), std::optional<std::string>(""),
                          std::optional<std::string>(" \t\u3000")}) {
    store_turn_credentials_url(url);
    auto list = turn_ice_servers();
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(*list, ice_server_list(default_stun_urls(), {}));
  }
  EXPECT_EQ(service.requests(), 0);
}

TEST(DirectPathSettings, TypedCredentialsAddressIsTrimmedAndMustBeHttps) {
  EXPECT_EQ(typed_turn_credentials_url("  https://turn.example/c?k=1 \n").value(), "https://turn.example/c?k=1");
  EXPECT_EQ(typed_turn_credentials_url(" \t ").value(), std::nullopt);
  for (const char* bad : {"http://turn.example", "HTTPS://turn.example", "turn.example", "\xff"}) {
    auto r = typed_turn_credentials_url(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "TURN credentials URL must use HTTPS.");
  }
}

TEST(DirectPathSettings, RelayUrlIsStoredWhole) {
  EXPECT_EQ(relay_url(), std::nullopt);
  store_relay_url("https://relay.example");
  EXPECT_EQ(relay_url(), "https://relay.example");
  store_relay_url(std::nullopt);
  EXPECT_EQ(relay_url(), std::nullopt);
}

}  // namespace
}  // namespace lw::p2p
