// Team codes against the topic-service stand-in.
#include <gtest/gtest.h>

#include "net/team_code.h"
#include "support/p2p/topic_service_stand_in.h"

namespace lw::net {
namespace {

class TeamCodeService : public ::testing::Test {
 protected:
  lw::test::TopicServiceStandIn service;
  const std::string topic = "gannetry-abcd2345";
};

TEST_F(TeamCodeService, PublishesOnTheCodesTopic) {
  ASSERT_TRUE(publish_to_topic(service.url(), "ABCD-2345", "https://alpha-beta.trycloudflare.com"));
  const auto posts = service.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].topic, topic);
  EXPECT_EQ(posts[0].body, "https://alpha-beta.trycloudflare.com");

  service.answer_posts_with(500);
  auto refused = publish_to_topic(service.url(), "ABCD-2345", "https://x.trycloudflare.com");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("could not publish address: ")) << refused.error();
  // A stored code that would change the request's address is never sent.
  EXPECT_EQ(publish_to_topic(service.url(), "AB/../x?y", "https://x").error(),
            "could not publish address: the team code is not valid");
}

TEST_F(TeamCodeService, LookupTakesTheLatestHttpsAnnouncement) {
  EXPECT_EQ(lookup_team_server(service.url(), "ABCD-2345").error(), kNoTeamServerText);
  service.publish(topic, "https://first.trycloudflare.com");
  service.publish(topic, "https://second.trycloudflare.com");
  service.publish(topic, "http://plain.example");
  service.publish(topic, "HTTPS://caps.example");
  service.send_raw(topic, R"({"event":"keepalive","message":"https://not-a-message.example"})");
  EXPECT_EQ(lookup_team_server(service.url(), "abcd-2345").value(), "https://second.trycloudflare.com");

  service.answer_subscriptions_with(500);
  auto failed = lookup_team_server(service.url(), "ABCD-2345");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("lookup failed: ")) << failed.error();
}

TEST_F(TeamCodeService, JoinTeamStoresCodeAndServerAndReconnects) {
  auto config = std::make_shared<host::Locked<host::HostConfig>>();
  config->value.server = "http://old.example";
  auto [commands, received] = lw::channel<host::HostCommand>();
  int saves = 0;
  auto save = [&](const host::HostConfig& saved) -> Result<void> {
    ++saves;
    EXPECT_EQ(saved.team_code, "ABCD-2345");
    return ok();
  };

  EXPECT_EQ(join_team(service.url(), "ABCD-234", config, commands, save).error(), kTeamCodeFormatText);
  EXPECT_EQ(join_team(service.url(), "ab-cd-23-45", config, commands, save).error(), kNoTeamServerText);
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(config->value.server, "http://old.example");

  service.publish(topic, "https://team.trycloudflare.com");
  EXPECT_EQ(join_team(service.url(), "ab-cd-23-45", config, commands, save).value(), "https://team.trycloudflare.com");
  EXPECT_EQ(config->value.server, "https://team.trycloudflare.com");
  EXPECT_EQ(config->value.team_code, "ABCD-2345");
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(received.try_recv(), host::HostCommand(host::command::Reconnect{}));

  // A failed save is the command's error; nothing reconnects.
  auto failing = [](const host::HostConfig&) -> Result<void> { return fail("disk full"); };
  EXPECT_EQ(join_team(service.url(), "ABCD2345", config, commands, failing).error(), "disk full");
  EXPECT_FALSE(received.try_recv());
}

}  // namespace
}  // namespace lw::net
