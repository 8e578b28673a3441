// A notification-topic service of our own on 127.0.0.1, for tests of the
// direct path's signalling: publish (POST /{topic}), streaming subscribe
// (GET /{topic}/json[?since=all], one JSON line per event) and poll
// (GET /{topic}/json?poll=1...). It can go silent, answer with an error status
// and serve stale messages, and it records what it was asked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lw::test {

class TopicServiceStandIn {
 public:
  struct Post {
    std::string topic;
    std::string body;
  };

  TopicServiceStandIn();  // listening at once on an ephemeral port
  ~TopicServiceStandIn();
  TopicServiceStandIn(const TopicServiceStandIn&) = delete;
  TopicServiceStandIn& operator=(const TopicServiceStandIn&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:{port}"

  // Status for every later publish / subscribe request (0: serve normally), e.g. 429 or 500.
  void answer_posts_with(unsigned status);
  void answer_subscriptions_with(unsigned status);
  // Silent: new requests are read but never answered, live streams get nothing more.
  void set_silent(bool silent);

  // Stores a message as if published at `unix_time` (default now) and sends
  // it to the topic's live subscribers.
  void publish(const std::string& topic, const std::string& message, std::optional<std::int64_t> unix_time = {});
  // Sends `line` (a line feed is added) to the topic's live subscribers as it is; not stored.
  void send_raw(const std::string& topic, const std::string& line);
  // Ends every live stream (as a service restart would).
  void close_streams();

  // Called on the service's thread after each accepted publish.
  void on_publish(std::function<void(const Post&)> handler);

  std::vector<Post> posts() const;
  // Messages stored for `topic` so far (publish() stores them on the service's thread).
  std::size_t kept(const std::string& topic) const;
  // Subscribe requests received so far for `topic`, and how many streams are open now.
  int subscribe_requests(const std::string& topic) const;
  int live_streams(const std::string& topic) const;
  // Waits until the topic has had at least `n` subscribe requests; false on time-out.
  bool wait_for_subscribe_requests(const std::string& topic, int n,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace lw::test
