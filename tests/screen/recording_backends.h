// Stand-ins for the desktop facilities, recording every call, for tests of the
// input and privacy threads that run without an X server.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/display_power.h"
#include "platform/input_injector.h"
#include "platform/session_lock.h"
#include "screen/status_reporter.h"

namespace lw::test {

// Thread-safe list of call descriptions, e.g. "move 10 20", "key 65 down".
class CallLog {
 public:
  void add(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Waits (bounded, as a guard against hangs) until `count` calls were made.
  bool wait_for_count(std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_.size() >= count; });
  }

  // Waits (bounded likewise) until `call` was made.
  bool wait_for_call(const std::string& call) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class RecordingInjector final : public platform::InputInjector {
 public:
  explicit RecordingInjector(CallLog& log) : log_(log) {}
  // The key press with this virtual-key code fails (0: none fails).
  std::uint32_t failing_key = 0;

  Result<void> move_pointer(std::int32_t x, std::int32_t y) override {
    log_.add("move " + std::to_string(x) + " " + std::to_string(y));
    return {};
  }
  Result<void> button(platform::PointerButton b, bool down) override {
    static const char* names[] = {"left", "middle", "right", "back", "forward"};
    log_.add(std::string("button ") + names[static_cast<int>(b)] + (down ? " down" : " up"));
    return {};
  }
  Result<void> scroll_vertical(std::int32_t n) override {
    log_.add("vscroll " + std::to_string(n));
    return {};
  }
  Result<void> scroll_horizontal(std::int32_t n) override {
    log_.add("hscroll " + std::to_string(n));
    return {};
  }
  Result<void> key(std::uint32_t vk, bool down) override {
    log_.add("key " + std::to_string(vk) + (down ? " down" : " up"));
    if (vk == failing_key && down) return fail("key refused");
    return {};
  }
  Result<void> type_text(std::string_view text) override {
    log_.add("type " + std::string(text));
    return {};
  }

 private:
  CallLog& log_;
};

class FakeClipboard final : public platform::Clipboard {
 public:
  explicit FakeClipboard(CallLog& log, std::optional<std::string> initial = std::nullopt)
      : log_(log), text_(std::move(initial)) {}

  // Text copied on the host by someone else.
  void set_host_text(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  Result<std::string> read_text() override {
    log_.add("clipboard read");
    std::lock_guard lock(mu_);
    if (!text_) return fail("no text");
    return *text_;
  }
  Result<void> write_text(std::string text) override {
    log_.add("clipboard write " + text);
    std::lock_guard lock(mu_);
    text_ = std::move(text);
    return {};
  }

 private:
  CallLog& log_;
  std::mutex mu_;
  std::optional<std::string> text_;
};

class RecordingDisplayPower final : public platform::DisplayPower {
 public:
  explicit RecordingDisplayPower(CallLog& log) : log_(log) {}
  bool fail_down = false;
  Result<void> power_down() override {
    log_.add("down");
    if (fail_down) return fail("no power control");
    return {};
  }
  Result<void> power_up() override {
    log_.add("up");
    return {};
  }

 private:
  CallLog& log_;
};

class RecordingStatus final : public screen::StatusReporter {
 public:
  bool open() const override {
    std::lock_guard lock(mu_);
    return open_;
  }
  void error(std::string message) override {
    std::lock_guard lock(mu_);
    if (open_) errors_.push_back(std::move(message));
  }
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  mutable std::mutex mu_;
  bool open_ = true;
  std::vector<std::string> errors_;
};

}  // namespace lw::test
