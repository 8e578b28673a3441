// The viewer's signalling against the topic-service stand-in, with a scripted
// host that answers the offers posted to its topic.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <stop_token>

#include "core/stop_scope.h"
#include "p2p/signal_payload.h"
#include "p2p/topics.h"
#include "p2p/viewer_signal.h"
#include "support/p2p/topic_service_stand_in.h"
#include "support/threads.h"

namespace lw::p2p {
namespace {

using namespace std::chrono_literals;
using test::TopicServiceStandIn;

// The host id shared by the scripted host and every call, so the offers it posts land on the topic
// the handler watches.
const std::string kId = "123456789";

class ViewerSignalTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("OSTRANE_SIGNAL_URL", service.url().c_str(), 1); }
  void TearDown() override {
    // The handler is cleared first because it captures this fixture, so a post arriving during
    // teardown must not run it.
    service.on_publish(nullptr);
    unsetenv("OSTRANE_SIGNAL_URL");
  }

  // A host that answers each offer on its topic with `reply(offer)`: the texts to publish on the reply topic.
  void host_answers(std::function<std::vector<std::string>(const Envelope&)> reply) {
    // Posts to any other topic, such as the reply topics it answers on, are ignored, and bodies
    // that do not decode are dropped; each reply text is then published, in order, on the reply
    // topic the offer named.
    service.on_publish([this, reply](const TopicServiceStandIn::Post& post) {
      if (post.topic != p2p_topic(kId)) return;
      auto offer = decode_signal_payload(post.body);
      if (!offer) return;
      for (const auto& text : reply(*offer)) service.publish(offer->reply, text);
    });
  }

  // An answer envelope names no reply topic; `relay` is empty unless a test wants the answer to
  // name one.
  static std::string answer(std::string sdp, std::string relay = "") {
    return encode_signal_payload({"answer", "", std::move(sdp), std::move(relay)});
  }

  // A short retry pause keeps subscription retries from slowing the tests; `wait` bounds how long
  // a call waits for an answer.
  static SignalOptions quick(std::chrono::milliseconds wait = 5s) {
    SignalOptions o;
    o.answer_wait = wait;
    o.subscription.retry_pause = 200ms;
    return o;
  }

  TopicServiceStandIn service;
};

TEST_F(ViewerSignalTest, PostsTheOfferAndReturnsTheAnswer) {
  host_answers([](const Envelope& offer) { return std::vector<std::string>{answer("answer to " + offer.sdp, "https://relay.example")}; });
  auto result = p2p_signal(kId, "v=0 offer", quick());
  ASSERT_TRUE(result.ok()) << result.error();
  // The relay address the answer names is not passed on: anyone may have written it.
  EXPECT_EQ(result->to_json().dump(), R"({"sdp":"answer to v=0 offer"})");

  const auto posts = service.posts();
  ASSERT_EQ(posts.size(), 1u);
  // The single post is the viewer's offer, which must name a fresh reply topic and carry no relay
  // field.
  const auto offer = decode_signal_payload(posts[0].body);
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->t, "offer");
  EXPECT_TRUE(is_reply_topic(offer->reply));
  EXPECT_EQ(offer->reply.size(), 28u);
  EXPECT_EQ(envelope_json(*offer).find("relay"), std::string::npos);
}

TEST_F(ViewerSignalTest, SkipsWhatIsNotAnAnswerAndTakesTheFirstAnswer) {
  // Two garbage texts, an offer, and an envelope typed "Answer" come first, so reaching "first"
  // shows they were skipped; "second" shows only one answer is taken.
  host_answers([](const Envelope&) {
    return std::vector<std::string>{"not a payload", encode_signal_payload({"offer", "tqr-x", "an offer", ""}),
                                    encode_signal_payload({"Answer", "", "capital", ""}), answer("first"), answer("second")};
  });
  auto result = p2p_signal(kId, "o", quick());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->sdp, "first");
}

TEST_F(ViewerSignalTest, FailsAtOnceWhenThePostIsRefused) {
  // The refusal ends the call at once instead of after the 10 s answer wait, which the 5 s bound
  // checks.
  service.answer_posts_with(429);
  const auto start = std::chrono::steady_clock::now();
  auto result = p2p_signal(kId, "o", quick(10s));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "signaling failed: HTTP status 429");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ViewerSignalTest, NoAnswerInTimeMeansPartnerNotFound) {
  // The host stays silent, so the 500 ms wait runs out and the call reports kPartnerNotFound.
  host_answers([](const Envelope&) { return std::vector<std::string>{}; });
  auto result = p2p_signal(kId, "o", quick(500ms));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kPartnerNotFound);
}

TEST_F(ViewerSignalTest, CallsAtOnceEachGetTheirOwnAnswer) {
  host_answers([](const Envelope& offer) { return std::vector<std::string>{answer("for " + offer.sdp)}; });
  // Each concurrent call posts its own offer with its own reply topic, so each receives the answer
  // built from its own sdp and not the other's.
  auto a = std::async(std::launch::async, [] { return p2p_signal(kId, "a", quick()); });
  auto b = std::async(std::launch::async, [] { return p2p_signal(kId, "b", quick()); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(ra->sdp, "for a");
  EXPECT_EQ(rb->sdp, "for b");
}

TEST_F(ViewerSignalTest, ItsSubscriptionEndsWithTheCall) {
  host_answers([](const Envelope&) { return std::vector<std::string>{answer("a")}; });
  // The thread count is compared after both a successful and a timed-out call, so the subscription
  // ends either way.
  const std::size_t before = test::thread_names().size();
  ASSERT_TRUE(p2p_signal(kId, "o", quick()).ok());
  EXPECT_EQ(test::thread_names().size(), before);
  host_answers([](const Envelope&) { return std::vector<std::string>{}; });
  ASSERT_FALSE(p2p_signal(kId, "o", quick(200ms)).ok());  // no answer in time
  EXPECT_EQ(test::thread_names().size(), before);
}

TEST_F(ViewerSignalTest, ACallerThatGivesUpEndsTheWait) {
  std::stop_source give_up;
  // A copy: the service may still be in the handler when the test has ended.
  service.on_publish([give_up](const TopicServiceStandIn::Post&) { give_up.request_stop(); });  // nobody answers
  StopScope scope(give_up.get_token());
  auto result = p2p_signal(kId, "o", quick(30s));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "signaling stopped");
}

}  // namespace
}  // namespace lw::p2p
