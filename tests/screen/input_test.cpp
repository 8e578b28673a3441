#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <condition_variable>
#include <thread>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "core/clock.h"
#include "core/log.h"
#include "protocol/codec.h"
#include "screen/input_handler.h"
#include "screen/input_thread.h"
#include "screen/recording_backends.h"

namespace lw::screen {
namespace {

namespace vi = protocol::viewer_input;
using Calls = std::vector<std::string>;

InputCommand input(protocol::ViewerInput msg, std::uint32_t sid = 7) {
  return input_command::Input{sid, std::move(msg), {}};
}

class InputHandlerTest : public ::testing::Test {
 protected:
  InputHandlerTest() {
    auto [tx, rx] = lw::channel<OutgoingItem>();
    outgoing_tx = std::move(tx);
    outgoing_rx = std::move(rx);
  }

  InputHandler& handler(std::optional<std::string> initial_clipboard = std::nullopt) {
    if (!handler_) {
      auto injector = std::make_unique<test::RecordingInjector>(log);
      injector_ = injector.get();
      auto clipboard = std::make_unique<test::FakeClipboard>(log, std::move(initial_clipboard));
      clipboard_ = clipboard.get();
      // The fake clipboard answers at once, but on the clipboard thread: the
      // handler waits for each answer (at most this long) instead of taking up
      // whatever came within the few milliseconds a real desktop gets.
      handler_ = std::make_unique<InputHandler>(InputBackends{std::move(injector), std::move(clipboard)},
                                                geometry, outgoing_tx, sids, clock, std::chrono::seconds(30));
      log.clear();
    }
    return *handler_;
  }

  void set_geometry(std::uint32_t w, std::uint32_t h, float scale, std::int32_t ox = 0, std::int32_t oy = 0) {
    geometry->set_frame_size({w, h});
    geometry->set_scale(scale);
    geometry->set_origin({ox, oy});
  }

  // Clipboard events queued for viewers, as (sid, text).
  std::vector<std::pair<std::uint32_t, std::string>> sent_clipboards() {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    while (auto item = outgoing_rx.try_recv()) {
      EXPECT_EQ(item->kind, OutgoingItem::Kind::Event);
      out.emplace_back(item->sid, std::get<protocol::host_event::Clipboard>(item->event).text);
    }
    return out;
  }

  void poll_after_interval() {
    clock.advance(kClipboardPollInterval + std::chrono::milliseconds(1));
    handler().poll_clipboard_if_due();
  }

  test::CallLog log;
  ManualClock clock;
  SharedMonitorGeometry geometry = std::make_shared<MonitorGeometry>();
  SharedActiveSids sids = std::make_shared<ActiveSids>();
  OutgoingSender outgoing_tx;
  OutgoingReceiver outgoing_rx;
  test::RecordingInjector* injector_ = nullptr;
  test::FakeClipboard* clipboard_ = nullptr;
  std::unique_ptr<InputHandler> handler_;
};

TEST_F(InputHandlerTest, MapsFramePositionsToTheDesktop) {
  sids->insert(7);
  struct Case {
    std::uint32_t w, h;
    float scale;
    std::int32_t ox, oy, x, y;
    const char* expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {1920, 1080, 1.0f, 0, 0, -5, 5000, "move 0 1079"},
      {1920, 1080, 1.0f, 0, 0, 1919, 0, "move 1919 0"},
      {960, 540, 0.5f, 1920, 0, 100, 51, "move 2120 102"},
      {1920, 1080, 2.0f, 0, 0, 5, 3, "move 3 2"},  // 2.5 and 1.5 round away from zero
      {100, 100, 0.0f, 10, 20, 7, 8, "move 17 28"},
      {100, 100, -3.0f, 0, 0, 7, 8, "move 7 8"},
      {100, 100, nan, 0, 0, 7, 8, "move 7 8"},
      {0, 0, 1.0f, 40, 50, 300, 300, "move 40 50"},  // nothing captured yet: the origin
      {100, 100, 1.0f, 2147483647, 0, 99, std::numeric_limits<std::int32_t>::min(), "move 2147483647 0"},
  };
  for (const auto& c : cases) {
    set_geometry(c.w, c.h, c.scale, c.ox, c.oy);
    handler().apply(input(vi::MouseMove{c.x, c.y}));
  }
  Calls expected;
  for (const auto& c : cases) expected.push_back(c.expected);
  EXPECT_EQ(log.calls(), expected);
}

TEST_F(InputHandlerTest, ButtonsWheelTextAndKeys) {
  sids->insert(7);
  handler().apply(input(vi::MouseButton{9, true}));
  handler().apply(input(vi::MouseButton{9, false}));
  handler().apply(input(vi::MouseButton{2, false}));  // released though never pressed
  handler().apply(input(vi::MouseButton{3, true}));
  handler().apply(input(vi::MouseButton{4, true}));
  handler().apply(input(vi::MouseButton{1, true}));
  handler().apply(input(vi::Wheel{2, -3}));
  handler().apply(input(vi::Wheel{0, 1'000'000}));
  handler().apply(input(vi::Text{"héllo €"}));
  handler().apply(input(vi::Key{"KeyA", "a", true}));
  handler().apply(input(vi::Key{"KeyA", "a", true}));
  handler().apply(input(vi::Key{"KeyA", "a", false}));
  EXPECT_EQ(log.calls(), (Calls{"button left down", "button left up", "button right up", "button back down",
                                "button forward down", "button middle down", "vscroll -3", "hscroll 2",
                                "vscroll 100", "type héllo €", "key 65 down", "key 65 down", "key 65 up"}));
  EXPECT_TRUE(handler().pressed_keys().empty());
  EXPECT_EQ(handler().pressed_buttons(), (std::set<std::uint8_t>{1, 3, 4}));
}

TEST_F(InputHandlerTest, UnmappedKeysInjectNothingAndAreLogged) {
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  lines->set_pattern("%v");
  auto logger = lw::logger("ostrane_host::input");
  logger->sinks().push_back(lines);
  auto old_level = logger->level();
  logger->set_level(spdlog::level::debug);

  sids->insert(7);
  handler().apply(input(vi::Key{"Fn", "Fn", true}));
  handler().apply(input(vi::Key{"F25", "", true}));
  handler().apply(input(vi::Key{"Numpad12", "1", true}));
  logger->sinks().pop_back();
  logger->set_level(old_level);

  EXPECT_TRUE(log.calls().empty());
  EXPECT_TRUE(handler().pressed_keys().empty());
  EXPECT_EQ(lines->last_formatted(),
            (Calls{"unmapped key Fn / Fn\n", "unmapped key F25 / \n", "unmapped key Numpad12 / 1\n"}));
}

TEST_F(InputHandlerTest, AViewerLeavingReleasesEverythingHeld) {
  sids->insert(1);
  handler().apply(input(vi::Key{"ShiftLeft", "Shift", true}, 1));
  handler().apply(input(vi::MouseButton{2, true}, 1));
  log.clear();
  handler().apply(input_command::ViewerLeft{2});  // any viewer's departure
  auto calls = log.calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (Calls{"button right up", "key 160 up"}));
  EXPECT_TRUE(handler().pressed_keys().empty());
  EXPECT_TRUE(handler().pressed_buttons().empty());
  log.clear();
  handler().apply(input_command::ViewerLeft{1});
  EXPECT_TRUE(log.calls().empty());
}

TEST_F(InputHandlerTest, SpecialKeysPressInOrderAndReleaseInReverse) {
  sids->insert(7);
  handler().apply(input(vi::SpecialKey{"ctrl_alt_del"}));
  handler().apply(input(vi::SpecialKey{"reboot"}));
  EXPECT_EQ(log.calls(), (Calls{"key 162 down", "key 164 down", "key 46 down", "key 46 up", "key 164 up", "key 162 up"}));
  EXPECT_TRUE(handler().pressed_keys().empty());

  // The first failure ends the combination.
  log.clear();
  injector_->failing_key = 0x52;
  handler().apply(input(vi::SpecialKey{"win_r"}));
  EXPECT_EQ(log.calls(), (Calls{"key 91 down", "key 82 down"}));
}

TEST_F(InputHandlerTest, InputOfViewersNotAdmittedIsDropped) {
  sids->insert(7);
  handler().apply(input(vi::MouseMove{1, 1}, 8));
  handler().apply(input(vi::Clipboard{"sneaked in"}, 8));
  handler().apply(input(vi::Key{"KeyA", "a", true}, 8));
  EXPECT_TRUE(log.calls().empty());
  EXPECT_TRUE(handler().pressed_keys().empty());
}

TEST_F(InputHandlerTest, ClipboardFlowsBothWaysWithoutEchoes) {
  handler(std::string("present at start"));
  sids->insert(4);
  sids->insert(9);

  poll_after_interval();  // the text present at start is not sent
  EXPECT_TRUE(sent_clipboards().empty());

  handler().apply(input(vi::Clipboard{"from viewer"}, 4));
  poll_after_interval();  // the viewer's text is not sent back
  EXPECT_TRUE(sent_clipboards().empty());

  clipboard_->set_host_text("copied on host \"quoted\"");
  handler().poll_clipboard_if_due();  // not due yet
  EXPECT_TRUE(sent_clipboards().empty());
  poll_after_interval();
  EXPECT_EQ(sent_clipboards(), (std::vector<std::pair<std::uint32_t, std::string>>{
                                   {4, "copied on host \"quoted\""}, {9, "copied on host \"quoted\""}}));
  poll_after_interval();  // once only
  EXPECT_TRUE(sent_clipboards().empty());
}

TEST_F(InputHandlerTest, ClipboardIsNotReadWhileNobodyWatches) {
  handler(std::string("start"));
  clipboard_->set_host_text("copied while alone");
  poll_after_interval();
  EXPECT_TRUE(log.calls().empty());

  sids->insert(3);
  poll_after_interval();
  EXPECT_EQ(sent_clipboards(), (std::vector<std::pair<std::uint32_t, std::string>>{{3, "copied while alone"}}));
}

TEST_F(InputHandlerTest, ClipboardSizeLimit) {
  handler();
  sids->insert(1);
  clipboard_->set_host_text(std::string(kClipboardSizeLimit, 'x'));
  poll_after_interval();
  poll_after_interval();  // looked at again, still not sent
  EXPECT_TRUE(sent_clipboards().empty());

  clipboard_->set_host_text(std::string(kClipboardSizeLimit - 1, 'y'));
  poll_after_interval();
  auto sent = sent_clipboards();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second.size(), kClipboardSizeLimit - 1);
}

// An input thread with viewer 7 admitted on an 800x600 frame; its injector
// writes to `log`.
InputThread input_thread_for_viewer_7(test::CallLog& log, std::unique_ptr<platform::Clipboard> clipboard,
                                      OutgoingSender outgoing) {
  auto sids = std::make_shared<ActiveSids>();
  sids->insert(7);
  auto geometry = std::make_shared<MonitorGeometry>();
  geometry->set_frame_size({800, 600});
  geometry->set_scale(1.0f);
  return spawn_input_thread(InputBackends{std::make_unique<test::RecordingInjector>(log), std::move(clipboard)},
                            geometry, std::move(outgoing), sids, system_clock());
}

TEST(InputThread, AppliesCommandsInOrderAndEndsWhenTheSendersAreGone) {
  test::CallLog log;
  auto [out_tx, out_rx] = lw::channel<OutgoingItem>();
  auto thread = input_thread_for_viewer_7(log, nullptr, out_tx);
  thread.sender.send(input(vi::Key{"ControlLeft", "Control", true}));
  thread.sender.send(input(vi::MouseMove{10, 20}));
  ASSERT_TRUE(log.wait_for_count(2));
  thread.sender = {};  // the last sender goes: the loop ends and releases the held key
  thread.thread.join();
  EXPECT_EQ(log.calls(), (Calls{"key 162 down", "move 10 20", "key 162 up"}));
}

}  // namespace
}  // namespace lw::screen

namespace lw::screen {
namespace {

using namespace std::chrono_literals;

// A clipboard whose owner never answers a read (until the test lets it go).
class SilentOwnerClipboard final : public platform::Clipboard {
 public:
  Result<std::string> read_text() override {
    std::unique_lock lock(mu_);
    ++reads_;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
    return fail("the owner did not answer");
  }
  Result<void> write_text(std::string) override { return {}; }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int reads_ = 0;
};

// A clipboard whose first read is answered only when the test lets it go;
// later reads and writes are answered at once.
class SlowFirstReadClipboard final : public platform::Clipboard {
 public:
  Result<std::string> read_text() override {
    std::unique_lock lock(mu_);
    if (std::exchange(first_, false)) {
      first_read_began_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
      return std::string("present at start");
    }
    return text_;
  }
  Result<void> write_text(std::string text) override {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
    ++writes_;
    cv_.notify_all();
    return {};
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool wait_for_the_first_read() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return first_read_began_; });
  }
  bool wait_for_a_write() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return writes_ > 0; });
  }
  void set_host_text(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool first_ = true;
  bool first_read_began_ = false;
  bool released_ = false;
  int writes_ = 0;
  std::string text_;
};

// A viewer's text that arrives before the desktop answered the first read
// is what the clipboard holds: the host's next copy is news and is sent.
TEST(InputHandlerSlowClipboard, AViewersTextBeforeTheFirstAnswerLeavesTheNextCopySent) {
  ManualClock clock;
  auto sids = std::make_shared<ActiveSids>();
  sids->insert(4);
  auto [out_tx, out_rx] = lw::channel<OutgoingItem>();
  auto clipboard = std::make_unique<SlowFirstReadClipboard>();
  auto* desktop = clipboard.get();
  InputHandler handler(InputBackends{nullptr, std::move(clipboard)}, std::make_shared<MonitorGeometry>(), out_tx,
                       sids, clock, 20ms);
  // The viewer's text comes while that read is under way (on a busy machine
  // the clipboard's thread may not have begun it yet).
  ASSERT_TRUE(desktop->wait_for_the_first_read());
  handler.apply(input(vi::Clipboard{"from viewer"}, 4));
  desktop->release();
  ASSERT_TRUE(desktop->wait_for_a_write());
  desktop->set_host_text("copied on host");

  std::optional<OutgoingItem> item;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!item && std::chrono::steady_clock::now() < deadline) {
    clock.advance(kClipboardPollInterval + 1ms);
    handler.poll_clipboard_if_due();
    item = out_rx.try_recv();
  }
  ASSERT_TRUE(item.has_value()) << "the host's copy never reached the viewer";
  EXPECT_EQ(std::get<protocol::host_event::Clipboard>(item->event).text, "copied on host");
}

TEST(InputThread, AClipboardOwnerThatNeverAnswersHoldsNoInputBack) {
  test::CallLog log;
  auto [out_tx, out_rx] = lw::channel<OutgoingItem>();
  auto clipboard = std::make_unique<SilentOwnerClipboard>();
  auto* owner = clipboard.get();
  auto thread = input_thread_for_viewer_7(log, std::move(clipboard), out_tx);
  // Moves over more than two clipboard poll intervals, each timed until applied.
  std::chrono::steady_clock::duration worst{};
  auto start = std::chrono::steady_clock::now();
  for (int i = 1; std::chrono::steady_clock::now() - start < 2 * kClipboardPollInterval + 200ms; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    thread.sender.send(input(vi::MouseMove{i % 800, 1}));
    ASSERT_TRUE(log.wait_for_count(static_cast<std::size_t>(i)));
    worst = std::max(worst, std::chrono::steady_clock::now() - t0);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(owner->reads(), 1);
  // Before, a move waited for the owner's whole answer time (here ten seconds).
  EXPECT_LT(worst, 3s) << std::chrono::duration<double, std::milli>(worst).count() << " ms";
  owner->release();
  thread.sender = {};
  thread.thread.join();
}

}  // namespace
}  // namespace lw::screen
