// The host's listener against the topic-service stand-in: it subscribes once
// registered, answers acceptable offers on their reply topic and nothing else.
#include "p2p/direct_path_host.h"

#include <memory>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "core/log.h"
#include "p2p/topics.h"
#include "support/p2p/topic_service_stand_in.h"
#include "support/wait_for.h"

namespace lw::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A viewer's offer made by a real webrtcbin peer (its own context, run to the end).
std::string real_offer_sdp() {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  PeerOptions o;
  o.local_addresses = {"127.0.0.1"};
  auto fut = asio::co_spawn(strand, [&]() -> asio::awaitable<std::string> {
    auto peer = WebRtcPeer::create(strand, o);
    if (!peer) co_return "";
    auto sdp = co_await (*peer)->offer("tq", 5s);
    co_await (*peer)->close();
    co_return sdp ? *sdp : "";
  }, asio::use_future);
  io.run();
  return fut.get();
}

std::vector<std::string> posts_on(const test::TopicServiceStandIn& service, const std::string& topic) {
  std::vector<std::string> out;
  for (auto& p : service.posts())
    if (p.topic == topic) out.push_back(p.body);
  return out;
}

// The direct path's latest log lines, kept while the object lives; made before
// the threads that log start and dropped after they end.
class DirectPathLog {
 public:
  DirectPathLog() {
    lines_->set_pattern("%v");
    logger_->sinks().push_back(lines_);
  }
  ~DirectPathLog() { logger_->sinks().pop_back(); }
  bool said(std::string_view text) const {
    for (const auto& line : lines_->last_formatted())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> lines_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  std::shared_ptr<spdlog::logger> logger_ = lw::logger("ostrane_host::p2p");
};

TEST(HostListener, AnswersAcceptableOffersOnTheirReplyTopic) {
  test::TopicServiceStandIn service;
  const DirectPathLog log;
  const std::string base = service.url();
  DirectPathHost host([base](asio::any_io_executor blocking) {
    ListenerServices s;
    s.subscribe = [base](const std::string& topic) { return start_subscription_at(base, topic); };
    s.session.ice_servers = [] { return std::vector<IceServer>{}; };
    s.session.relay_url = [] { return std::string(); };
    s.session.post_signal = [base](const std::string& topic, const std::string& payload) {
      return post_to_topic(base, topic, payload);
    };
    s.session.blocking = blocking;
    s.session.local_addresses = {"127.0.0.1"};
    s.session.channel_limit = 2s;
    return s;
  });
  const std::string topic = p2p_topic("123456789");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(service.subscribe_requests(topic), 0) << "subscribed before registration";

  host.set_target({"123456789", "ws://127.0.0.1:1/ws/viewer"});
  ASSERT_TRUE(service.wait_for_subscribe_requests(topic, 1));

  const std::string sdp = real_offer_sdp();
  ASSERT_FALSE(sdp.empty());
  // What is not an acceptable offer gets no answer.
  service.publish(topic, "not a payload");
  service.publish(topic, encode_signal_payload({"answer", "tqr-aaaa", sdp, ""}));
  service.publish(topic, encode_signal_payload({"offer", "tqp-bbbb", sdp, ""}));
  service.publish(topic, encode_signal_payload({"offer", "tqr-cc/dd", sdp, ""}));
  service.publish(topic, encode_signal_payload({"offer", "tqr-eeee", "garbage", ""}));
  service.publish(topic, encode_signal_payload({"offer", "tqr-ffff", sdp, ""}));

  std::vector<std::string> answers;
  test::wait_for([&] { return !(answers = posts_on(service, "tqr-ffff")).empty(); }, 30s);
  ASSERT_EQ(answers.size(), 1u);
  auto answer = decode_signal_payload(answers[0]);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->t, "answer");
  EXPECT_NE(answer->sdp.find("a=candidate"), std::string::npos);
  for (const char* other : {"tqr-aaaa", "tqp-bbbb", "tqr-eeee"}) EXPECT_TRUE(posts_on(service, other).empty()) << other;

  // The same offer again, under its reply topic or a new one, is not served twice.
  service.publish(topic, encode_signal_payload({"offer", "tqr-ffff", sdp, ""}));
  service.publish(topic, encode_signal_payload({"offer", "tqr-gggg", sdp, ""}));

  // A flood of offers: only so many sessions at a time.
  std::vector<std::string> flood;
  for (int i = 0; i < kMaxLiveSessions + 3; ++i) flood.push_back(real_offer_sdp());
  // The first session gives up on its viewer after 2 s, and on its slot first.
  ASSERT_TRUE(test::wait_for([&] { return log.said("p2p session failed"); }, 30s));
  for (int i = 0; i < kMaxLiveSessions + 3; ++i)
    service.publish(topic, encode_signal_payload({"offer", "tqr-flood" + std::to_string(i), flood[i], ""}));
  std::size_t answered = 0;
  test::wait_for([&] {
    answered = 0;
    for (auto& p : service.posts()) answered += p.topic.starts_with("tqr-flood");
    return answered >= std::size_t(kMaxLiveSessions);
  }, 30s);
  std::this_thread::sleep_for(300ms);  // room for an answer too many
  answered = 0;
  for (auto& p : service.posts()) answered += p.topic.starts_with("tqr-flood");
  EXPECT_EQ(answered, std::size_t(kMaxLiveSessions));
  EXPECT_EQ(posts_on(service, "tqr-ffff").size(), 1u);
  EXPECT_TRUE(posts_on(service, "tqr-gggg").empty());

  // A new registration, even with the same values, subscribes afresh.
  host.set_target({"123456789", "ws://127.0.0.1:1/ws/viewer"});
  EXPECT_TRUE(service.wait_for_subscribe_requests(topic, 2));
}

TEST(HostListener, ViewerAddressFollowsTheHostSocket) {
  EXPECT_EQ(viewer_address_for("ws://127.0.0.1:21118/ws/host"), "ws://127.0.0.1:21118/ws/viewer");
  EXPECT_EQ(viewer_address_for("wss://a.example/ws/host/ws/host"), "wss://a.example/ws/viewer/ws/viewer");
}

}  // namespace
}  // namespace lw::p2p
