// Client of the notification-topic service used for signalling: publish a text
// to a topic, and a subscription thread that streams a topic's messages.
//
// Request forms: publish = POST {base}/{topic} with the text as body;
// subscribe = GET {base}/{topic}/json?since=all, one JSON object per line, of
// which only {"event":"message","message":<text>} lines count, and only when
// their "time" (an unsigned integer) is at most 20 s older than the connection
// attempt; poll = GET {base}/{topic}/json?poll=1&since=12h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/result.h"

namespace lw::p2p {

// Publishes `payload` on `topic` under the signalling base address (connect
// 10 s, read 15 s). Errors read "signaling failed: {cause}".
Result<void> post_signal(const std::string& topic, std::string_view payload);

// The same against a given base address.
Result<void> post_to_topic(const std::string& base_url, const std::string& topic, std::string_view payload);

struct SubscribeOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // A connection that hears nothing this long is reopened.
  std::chrono::milliseconds read_timeout{90'000};
  // Pause after each connection before the next one.
  std::chrono::milliseconds retry_pause{3'000};
  // Messages older than this before the connection attempt are skipped.
  std::int64_t max_age_secs = 20;
  // A longer line is dropped whole; the subscription goes on.
  std::size_t max_line = 2u << 20;
  // Called on the subscription's thread once its first request has connected
  // to the service.
  std::function<void()> on_first_connected;
  // Called on the subscription's thread when its first request fails before
  // the service sent anything (no address, refused, unreachable, the connect
  // time-out, an error status), with the cause; never when its owner stops it.
  // Returns whether the subscription goes on (trying again after the pause).
  std::function<bool(const std::string& cause)> on_first_failure;
};

// What the owner of a subscription holds: the messages and the thread that
// reads them. Dropping it (or stop()) ends the thread and joins it; an HTTP
// read in progress is interrupted at once.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Receiver<std::string> messages, std::jthread thread)
      : messages_(std::move(messages)), thread_(std::move(thread)) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept = default;

  // Accepted message texts in arrival order; closed once the thread has ended.
  Receiver<std::string>& messages() { return messages_; }

  // Whether its thread started (without one, messages() is closed from the start).
  bool running() const { return thread_.joinable(); }

  // Asks the thread to end and returns at once; messages() closes when it has.
  void request_stop() { thread_.request_stop(); }
  // Ends the thread and waits for it.
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Receiver<std::string> messages_;
  std::jthread thread_;  // last: stopped and joined first
};

// Starts a thread running subscribe_topic on `topic` under the signalling base
// address, with "?since=all"; the Subscription owns it.
Subscription start_subscription(const std::string& topic, SubscribeOptions options = {});

// The same against a given base address.
Subscription start_subscription_at(const std::string& base_url, const std::string& topic,
                                   SubscribeOptions options = {});

// Body of a subscription thread: connects, streams, pauses, connects again,
// until `stop` is requested or the receiver is gone.
void subscribe_topic(const std::string& base_url, const std::string& topic, bool since_all,
                     Sender<std::string> out, std::stop_token stop, const SubscribeOptions& options);

// One line of a subscription stream: the message text it carries when it is a
// "message" event not older than `cutoff` (nullopt cutoff: every time counts).
std::optional<std::string> read_stream_line(std::string_view line, std::optional<std::int64_t> cutoff);

// Splits a byte stream into lines (line feed, with a carriage return before it
// removed). A line longer than `max_line` is dropped whole, up to its line feed.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}
  // Calls `on_line` for every complete line; stops early when it returns false
  // (then returns false too).
  bool feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_line);
  // The last line when the stream ends without a line feed.
  std::optional<std::string> finish();
  std::uint64_t dropped_lines() const { return dropped_; }

 private:
  std::size_t max_line_;
  std::string line_;
  bool discarding_ = false;
  std::uint64_t dropped_ = 0;
};

// GET {base}/{topic}/json?poll=1&since=12h (15 s for the whole request): the
// texts of the topic's kept "message" lines, oldest first.
Result<std::vector<std::string>> poll_topic(const std::string& base_url, const std::string& topic);

}  // namespace lw::p2p
