// The topic-service client against the project's own stand-in on loopback:
// publishing, the streaming subscription's filtering, reconnection and stop.
#include <gtest/gtest.h>

#include <cstdlib>

#include "p2p/topic_service.h"
#include "support/p2p/topic_service_stand_in.h"
#include "support/wait_for.h"

namespace lw::p2p {
namespace {

using namespace std::chrono_literals;
using test::TopicServiceStandIn;

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

SubscribeOptions quick() {
  SubscribeOptions o;
  o.connect_timeout = 2s;
  o.read_timeout = 1s;
  o.retry_pause = 200ms;
  return o;
}

std::optional<std::string> next(Subscription& s, std::chrono::milliseconds wait = 5s) {
  return s.messages().recv_for(wait);
}

TEST(TopicLines, AcceptOnlyFreshMessageEvents) {
  const std::int64_t cutoff = 1000;
  struct Case {
    const char* line;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"event":"message","time":1000,"message":"at the cutoff"})", "at the cutoff"},
      {R"({"event":"message","time":999,"message":"one second older"})", std::nullopt},
      {R"({"event":"message","message":"no time"})", "no time"},
      {R"({"event":"message","time":-5,"message":"negative"})", "negative"},
      {R"({"event":"message","time":12.5,"message":"fraction"})", "fraction"},
      {R"({"event":"message","time":"1","message":"text time"})", "text time"},
      {R"({"event":"keepalive","time":2000})", std::nullopt},
      {R"({"event":"Message","message":"x"})", std::nullopt},
      {R"({"event":"message","message":5})", std::nullopt},
      {R"(["event","message"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_stream_line(c.line, cutoff), c.expected) << c.line;
  EXPECT_EQ(read_stream_line(R"({"event":"message","time":1,"message":"m"})", std::nullopt), "m");
}

TEST(TopicLines, SplitsLinesAndDropsOverlongOnes) {
  LineSplitter split(8);
  std::vector<std::string> lines;
  auto take = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  ASSERT_TRUE(split.feed("12345678\r\n1234", take));
  ASSERT_TRUE(split.feed("56789 too long", take));
  ASSERT_TRUE(split.feed(" still\nok\n\nlast", take));
  EXPECT_EQ(split.finish(), "last");
  EXPECT_EQ(lines, (std::vector<std::string>{"12345678", "ok", ""}));
  EXPECT_EQ(split.dropped_lines(), 1u);
  // A last line without its line feed is held to the same cap.
  LineSplitter unended(4);
  EXPECT_TRUE(unended.feed("12345", take));
  EXPECT_EQ(unended.finish(), std::nullopt);
}

class TopicServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("OSTRANE_SIGNAL_URL", service.url().c_str(), 1); }
  void TearDown() override { unsetenv("OSTRANE_SIGNAL_URL"); }
  TopicServiceStandIn service;
};

TEST_F(TopicServiceTest, PublishesAndReportsRefusals) {
  ASSERT_TRUE(post_signal("tqp-abc", "tq1:payload").ok());
  ASSERT_EQ(service.posts().size(), 1u);
  EXPECT_EQ(service.posts()[0].topic, "tqp-abc");
  EXPECT_EQ(service.posts()[0].body, "tq1:payload");

  for (unsigned status : {429u, 500u}) {
    service.answer_posts_with(status);
    auto r = post_signal("tqp-abc", "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "signaling failed: HTTP status " + std::to_string(status));
  }
  EXPECT_FALSE(post_signal("tqr-../admin", "x").ok());
  setenv("OSTRANE_SIGNAL_URL", "", 1);
  auto empty = post_signal("tqp-abc", "x");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().starts_with("signaling failed: ")) << empty.error();
  EXPECT_EQ(service.posts().size(), 1u);
}

TEST_F(TopicServiceTest, DeliversFreshMessagesOnlyAndSurvivesBadLines) {
  service.publish("tqr-a", "kept, fresh", now_secs() - 5);
  service.publish("tqr-a", "kept, stale", now_secs() - 60);
  service.publish("tqr-b", "other topic");
  Subscription sub = start_subscription("tqr-a", quick());
  EXPECT_EQ(next(sub), "kept, fresh");
  ASSERT_TRUE(service.wait_for_subscribe_requests("tqr-a", 1));

  service.send_raw("tqr-a", R"({"event":"message","message":5})");
  service.send_raw("tqr-a", std::string((2u << 20) + 1, 'x'));
  service.send_raw("tqr-a", R"({"event":"message","message":"after the long line"})" "\r");
  EXPECT_EQ(next(sub), "after the long line");
  service.publish("tqr-a", "live");
  EXPECT_EQ(next(sub), "live");
  EXPECT_EQ(service.subscribe_requests("tqr-a"), 1) << "a dropped line does not end the connection";
}

TEST_F(TopicServiceTest, ReconnectsAfterAnEndedSilentOrRefusedStream) {
  Subscription sub = start_subscription("tqr-r", quick());
  ASSERT_TRUE(service.wait_for_subscribe_requests("tqr-r", 1));
  // An ended stream is reopened; the kept message comes again on the new connection.
  service.publish("tqr-r", "one");
  EXPECT_EQ(next(sub), "one");
  service.close_streams();
  ASSERT_TRUE(service.wait_for_subscribe_requests("tqr-r", 2));
  EXPECT_EQ(next(sub), "one");

  // A refused subscription is retried.
  service.answer_subscriptions_with(500);
  service.close_streams();
  ASSERT_TRUE(service.wait_for_subscribe_requests("tqr-r", 4));
  service.answer_subscriptions_with(0);

  // A service that stops answering: the read time-out reopens the stream.
  ASSERT_TRUE(service.wait_for_subscribe_requests("tqr-r", 5));
  service.set_silent(true);
  const int before = service.subscribe_requests("tqr-r");
  service.close_streams();
  ASSERT_TRUE(service.wait_for_subscribe_requests("tqr-r", before + 2, 10s)) << "a silent request timed out and was retried";
  service.set_silent(false);
  ASSERT_TRUE(service.wait_for_subscribe_requests("tqr-r", before + 3, 10s));
  service.publish("tqr-r", "two");
  std::optional<std::string> got;
  while ((got = next(sub)) && *got == "one") {
  }
  EXPECT_EQ(got, "two");
}

TEST_F(TopicServiceTest, StoppingEndsTheThreadAndItsStream) {
  std::optional<Subscription> sub(start_subscription("tqr-s", quick()));
  ASSERT_TRUE(service.wait_for_subscribe_requests("tqr-s", 1));
  test::wait_for([&] { return service.live_streams("tqr-s") != 0; }, 20s);
  EXPECT_EQ(service.live_streams("tqr-s"), 1);
  sub.reset();
  test::wait_for([&] { return service.live_streams("tqr-s") == 0; }, 20s);
  EXPECT_EQ(service.live_streams("tqr-s"), 0);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(service.subscribe_requests("tqr-s"), 1) << "a stopped subscription never connects again";
}

TEST_F(TopicServiceTest, PollsKeptMessages) {
  service.publish("gannetry-abcd2345", "https://one.example");
  service.publish("gannetry-abcd2345", "https://two.example");
  ASSERT_TRUE(test::wait_for([&] { return service.kept("gannetry-abcd2345") == 2; }, 20s));
  auto texts = poll_topic(service.url(), "gannetry-abcd2345");
  ASSERT_TRUE(texts.ok()) << texts.error();
  EXPECT_EQ(*texts, (std::vector<std::string>{"https://one.example", "https://two.example"}));
}

}  // namespace
}  // namespace lw::p2p
