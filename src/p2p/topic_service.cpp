#include "p2p/topic_service.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/log.h"
#include "core/utf8.h"
#include "p2p/http_client.h"
#include "p2p/settings.h"
#include "p2p/topics.h"
#include "platform/thread_name.h"

namespace lw::p2p {
namespace {

const char* kLog = "ostrane_host::p2p";

HttpOptions signal_http_options() {
  HttpOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.read_timeout = std::chrono::seconds(15);
  options.ca_file = direct_path_settings().ca_file;
  return options;
}

bool owner_left(const std::stop_token& stop, const Sender<std::string>& out) {
  return stop.stop_requested() || !out.receiver_alive();
}

// Waits `pause`, or less when the stop comes first.
void pause_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, pause, [] { return false; });
}

}  // namespace

Result<void> post_to_topic(const std::string& base_url, const std::string& topic, std::string_view payload) {
  // A topic goes into the address as it is: only safe characters may.
  if (!is_safe_topic(topic)) return fail("signaling failed: invalid topic");
  auto result = http_post(base_url + "/" + topic, payload, signal_http_options());
  if (!result) return fail("signaling failed: " + result.error());
  return {};
}

Result<void> post_signal(const std::string& topic, std::string_view payload) {
  return post_to_topic(signal_base_url(), topic, payload);
}

std::optional<std::string> read_stream_line(std::string_view line, std::optional<std::int64_t> cutoff) {
  nlohmann::json value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  const auto event = value.find("event");
  if (event == value.end() || !event->is_string() || event->get_ref<const std::string&>() != "message") {
    return std::nullopt;
  }
  const auto time = value.find("time");
  if (cutoff && time != value.end() && time->is_number_unsigned() &&
      time->get<std::uint64_t>() < static_cast<std::uint64_t>(*cutoff)) {
    return std::nullopt;
  }
  const auto message = value.find("message");
  if (message == value.end() || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

bool LineSplitter::feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_line) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nl);
    if (!discarding_) {
      if (line_.size() + part.size() > max_line_ + 1) {  // +1: a carriage return that goes with the feed
        discarding_ = true;
        line_.clear();
        line_.shrink_to_fit();
      } else {
        line_.append(part);
      }
    }
    if (nl == std::string_view::npos) return true;
    bytes.remove_prefix(nl + 1);
    if (discarding_) {
      discarding_ = false;
      ++dropped_;
      continue;
    }
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_.size() > max_line_) {
      ++dropped_;
      line_.clear();
      continue;
    }
    std::string line = std::move(line_);
    line_.clear();
    if (!on_line(line)) return false;
  }
  return true;
}

std::optional<std::string> LineSplitter::finish() {
  if (discarding_ || line_.empty()) {
    line_.clear();
    discarding_ = false;
    return std::nullopt;
  }
  std::string line = std::move(line_);
  line_.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > max_line_) {
    ++dropped_;
    return std::nullopt;
  }
  return line;
}

void subscribe_topic(const std::string& base_url, const std::string& topic, bool since_all,
                     Sender<std::string> out, std::stop_token stop, const SubscribeOptions& options) {
  if (!is_safe_topic(topic)) return;  // it would change the address; the channel just closes
  const std::string url = base_url + "/" + topic + "/json" + (since_all ? "?since=all" : "");
  auto log = lw::logger(kLog);
  const std::string ca_file = direct_path_settings().ca_file;
  bool first = true;
  while (!owner_left(stop, out)) {
    std::optional<std::int64_t> cutoff;
    if (const auto now = std::chrono::system_clock::now().time_since_epoch(); now.count() >= 0) {
      cutoff = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count() - options.max_age_secs);
    }
    HttpOptions http;
    http.connect_timeout = options.connect_timeout;
    http.read_timeout = options.read_timeout;
    http.max_body = SIZE_MAX;
    http.ca_file = ca_file;
    http.stop = stop;
    if (first) http.on_connected = options.on_first_connected;

    LineSplitter lines(options.max_line);
    bool ended = false;  // the owner left while reading
    bool broken = false; // a line that is not UTF-8 ends the connection
    auto on_line = [&](std::string_view line) {
      if (owner_left(stop, out)) {
        ended = true;
        return false;
      }
      if (!utf8::is_valid(line)) {
        broken = true;
        return false;
      }
      if (auto text = read_stream_line(line, cutoff)) out.send(std::move(*text));
      return true;
    };
    bool heard = false;  // the service sent something on this connection
    auto result = http_stream(url, http, [&](std::string_view bytes) {
      heard = true;
      return lines.feed(bytes, on_line);
    });
    if (ended) return;
    const bool was_first = std::exchange(first, false);
    if (!result) {
      if (!owner_left(stop, out)) log->debug("signaling subscribe error: {}", result.error());
      if (was_first && !heard && !owner_left(stop, out) && options.on_first_failure &&
          !options.on_first_failure(result.error()))
        return;
    } else if (!broken) {
      if (auto last = lines.finish()) on_line(*last);
      if (ended) return;
    }
    pause_unless_stopped(options.retry_pause, stop);
  }
}

Subscription start_subscription_at(const std::string& base_url, const std::string& topic, SubscribeOptions options) {
  auto [tx, rx] = channel<std::string>();
  try {
    std::jthread thread([base_url, topic, tx = std::move(tx), options](std::stop_token stop) mutable {
      platform::set_current_thread_name("lw-topic");
      subscribe_topic(base_url, topic, true, std::move(tx), std::move(stop), options);
    });
    return Subscription(std::move(rx), std::move(thread));
  } catch (const std::system_error& e) {
    // The sender went with the thread that never started: the messages end at once.
    lw::logger(kLog)->warn("signaling subscribe: no thread: {}", e.what());
    return Subscription(std::move(rx), std::jthread());
  }
}

Subscription start_subscription(const std::string& topic, SubscribeOptions options) {
  return start_subscription_at(signal_base_url(), topic, options);
}

Result<std::vector<std::string>> poll_topic(const std::string& base_url, const std::string& topic) {
  if (!is_safe_topic(topic)) return fail("invalid topic");
  HttpOptions http = signal_http_options();
  http.total_timeout = std::chrono::seconds(15);
  LW_TRY_ASSIGN(auto response, http_get(base_url + "/" + topic + "/json?poll=1&since=12h", http));
  std::vector<std::string> texts;
  LineSplitter lines(SubscribeOptions{}.max_line);
  auto take = [&](std::string_view line) {
    if (auto text = read_stream_line(line, std::nullopt)) texts.push_back(std::move(*text));
    return true;
  };
  lines.feed(response.body, take);
  if (auto last = lines.finish()) take(*last);
  return texts;
}

}  // namespace lw::p2p
