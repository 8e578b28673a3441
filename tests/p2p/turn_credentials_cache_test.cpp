// TURN credentials are asked for once and reused while they last: the offers
// anyone may post on a host's topic cost the user's credentials service one
// request, not one each, and a failed request is not repeated within a minute.
#include "p2p/turn_credentials_cache.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "p2p/direct_path_host.h"
#include "p2p/settings.h"
#include "p2p/signal_payload.h"
#include "p2p/topic_service.h"
#include "p2p/topics.h"
#include "protocol/hashes.h"
#include "support/p2p/offer_flood.h"
#include "support/p2p/topic_service_stand_in.h"
#include "support/p2p/turn_credentials_stand_in.h"
#include "support/wait_for.h"

namespace lw::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string turn_answer(const std::string& username) {
  return R"([{"urls":"turn:127.0.0.1:9?transport=udp","username":")" + username + R"(","credential":"c"}])";
}

TEST(TurnCredentialsCache, ReusesAnAnswerUntilShortlyBeforeItExpiresAndAFailureForAMinute) {
  using Answer = Result<std::vector<IceServerEntry>>;
  // TURN REST credentials that expire `left` seconds after the request.
  auto rest = [](std::int64_t left) {
    return [left](const Clock& clock) -> Answer {
      return std::vector<IceServerEntry>{{{"turn:t"}, std::to_string(clock.unix_secs() + left) + ":lw", "c"}};
    };
  };
  struct Row {
    const char* what;
    std::function<Answer(const Clock&)> answer;
    std::chrono::seconds renewed_after;  // since the request
  };
  const Row rows[] = {
      {"TURN REST credentials for an hour", rest(3600), 55min},
      {"TURN REST credentials for four minutes", rest(240), 2min},
      {"TURN REST credentials already expired", rest(-10), 1min},
      {"credentials that name no expiry",
       [](const Clock&) -> Answer { return std::vector<IceServerEntry>{{{"turn:t"}, "lw", "c"}}; }, 5min},
      {"a failed request", [](const Clock&) -> Answer { return fail("TURN credentials request failed: HTTP status 500"); },
       1min},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ManualClock clock;
    int requests = 0;
    TurnCredentialsCache cache([&](const std::string&) { ++requests; return r.answer(clock); }, clock);
    EXPECT_TRUE(cache.get("https://a").fetched);
    clock.advance(r.renewed_after - 1s);
    EXPECT_FALSE(cache.get("https://a").fetched);
    EXPECT_EQ(requests, 1);
    clock.advance(1s);
    EXPECT_TRUE(cache.get("https://a").fetched);
    EXPECT_TRUE(cache.get("https://b").fetched) << "another address is asked at once";
    EXPECT_EQ(requests, 3);
  }
}

// The host's direct path with its real services, but for the topic service
// (the stand-in) and ICE on loopback.
class HostTurnRequests : public ::testing::Test {
 protected:
  HostTurnRequests() {
    ::setenv(kStunUrlsEnv, "", 1);
    DirectPathSettings settings;
    settings.ca_file = turn.ca().ca_file().string();
    set_direct_path_settings(settings);
    store_turn_credentials_url(turn.url());
  }
  ~HostTurnRequests() override {
    store_turn_credentials_url(std::nullopt);
    set_direct_path_settings({});
    ::unsetenv(kStunUrlsEnv);
  }

  std::unique_ptr<DirectPathHost> listen(const std::string& id) {
    const std::string base = topics.url();
    auto host = std::make_unique<DirectPathHost>([base](asio::any_io_executor blocking) {
      ListenerServices s = default_listener_services(std::move(blocking));
      s.subscribe = [base](const std::string& topic) { return start_subscription_at(base, topic); };
      s.session.post_signal = [base](const std::string& topic, const std::string& payload) {
        return post_to_topic(base, topic, payload);
      };
      s.session.local_addresses = {"127.0.0.1"};
      return s;
    });
    host->set_target({id, "ws://127.0.0.1:1/ws/viewer"});
    return host;
  }

  int answers(const std::vector<std::string>& replies) const {
    int n = 0;
    for (const auto& post : topics.posts())
      if (std::find(replies.begin(), replies.end(), post.topic) != replies.end()) ++n;
    return n;
  }

  test::TopicServiceStandIn topics;
  test::TurnCredentialsStandIn turn;
};

TEST_F(HostTurnRequests, ManyOffersCostOneRequest) {
  const auto offers = test::dead_offer_sdps(6);
  ASSERT_EQ(offers.size(), 6u);
  struct Case {
    const char* what;
    std::string host_id;  // one each: a host's topic keeps the offers of the last seconds
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"credentials for an hour", "123456781", 200, turn_answer(std::to_string(std::time(nullptr) + 3600) + ":lw")},
      {"a service that fails", "123456782", 500, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    turn.reply(c.status, c.body);
    const int before = turn.requests();
    auto host = listen(c.host_id);
    ASSERT_TRUE(topics.wait_for_subscribe_requests(p2p_topic(c.host_id), 1));
    std::vector<std::string> replies;
    for (const auto& sdp : offers) {
      replies.push_back("tqr-" + protocol::random_hex(12));
      topics.publish(p2p_topic(c.host_id), encode_signal_payload({"offer", replies.back(), sdp, ""}));
    }
    // Each session asks for its ICE servers before it answers.
    EXPECT_TRUE(test::wait_for([&] { return answers(replies) == int(offers.size()); }, test::kPatience));
    EXPECT_EQ(turn.requests() - before, 1);
  }
}

}  // namespace
}  // namespace lw::p2p
