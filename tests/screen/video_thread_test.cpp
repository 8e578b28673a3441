#include "screen/video_thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "screen/test_pattern.h"
#include "video_test_support.h"

namespace lw::screen {
namespace {

using namespace std::chrono_literals;
namespace vc = video_command;

// Generous bound for a queue item that should come within one pass or two.
constexpr auto kPatience = 30s;

OutgoingItem next_item(OutgoingReceiver& rx) {
  auto item = rx.recv_for(kPatience);
  EXPECT_TRUE(item.has_value());
  return item ? std::move(*item) : OutgoingItem{};
}

TEST(VideoThread, StreamsToAViewerAndEndsWhenItsCommandsEnd) {
  auto script = std::make_shared<test::Script>();
  script->monitors = {{0, "Main", 320, 200, true}};
  script->picture = test::gradient_frame(320, 200);
  auto geometry = std::make_shared<MonitorGeometry>();
  auto [out_tx, out_rx] = lw::channel<OutgoingItem>();
  auto [cmd_tx, cmd_rx] = lw::channel<VideoCommand>();
  ScreenSourceMaker maker = [script] { return std::make_unique<test::ScriptedSource>(script); };

  std::thread thread(video_thread, maker, std::move(cmd_rx), std::move(out_tx), geometry,
                     std::cref(lw::system_clock()), Sleeper{});
  cmd_tx.send(vc::AddViewer{5});
  auto monitors = test::read_event(next_item(out_rx));
  ASSERT_TRUE(monitors);
  EXPECT_TRUE(std::holds_alternative<lw::protocol::host_event::Monitors>(*monitors));
  auto first = test::read_frame(next_item(out_rx));
  EXPECT_EQ(first.sid, 5u);
  EXPECT_EQ(first.frame.seq, 1u);
  EXPECT_EQ(first.frame.tiles.size(), 4u * 1u);  // 5 x 4 tiles: one piece of 5 per row
  EXPECT_EQ(geometry->frame_size(), (FrameSize{320, 200}));

  // With the viewer gone and the last sender dropped, the thread ends and
  // destroys its source.
  cmd_tx.send(vc::RemoveViewer{5});
  cmd_tx = {};
  thread.join();
  EXPECT_TRUE(script->destroyed);
}

TEST(VideoThread, SpawnedThreadKeepsStreamingWhileAViewerRemains) {
  auto geometry = std::make_shared<MonitorGeometry>();
  auto [out_tx, out_rx] = lw::channel<OutgoingItem>();
  auto script = std::make_shared<test::Script>();
  ScreenSourceMaker maker = [script] {
    // The test pattern, telling the test when it is destroyed.
    struct Pattern final : ScreenSource {
      explicit Pattern(std::shared_ptr<test::Script> s) : s_(std::move(s)) {}
      ~Pattern() override { s_->destroyed = true; }
      std::vector<lw::protocol::MonitorInfo> monitors() override { return pattern_.monitors(); }
      Result<CapturedFrame> capture(std::uint32_t i, ReusedPixels reuse) override {
        return pattern_.capture(i, std::move(reuse));
      }
      TestPattern pattern_;
      std::shared_ptr<test::Script> s_;
    };
    return std::make_unique<Pattern>(script);
  };
  auto video = spawn_video_thread(maker, std::move(out_tx), geometry);
  ASSERT_TRUE(video.ok());
  video->sender.send(vc::AddViewer{9});
  ASSERT_TRUE(test::read_event(next_item(out_rx)));
  auto first = test::read_frame(next_item(out_rx));
  EXPECT_EQ(first.frame.fw, 1280);
  EXPECT_EQ(geometry->frame_size(), (FrameSize{1280, 720}));
  video->sender.send(vc::Ack{9, first.frame.seq});

  // Every sender gone, but the viewer is still admitted: the moving square
  // keeps coming.
  video->sender = {};
  auto item = next_item(out_rx);
  while (item.kind == OutgoingItem::Kind::Event) item = next_item(out_rx);
  EXPECT_EQ(test::read_frame(item).frame.seq, 2u);
  EXPECT_FALSE(script->destroyed);

  // Once nothing can be delivered either, the thread ends.
  out_rx = {};
  video->thread.join();
  EXPECT_TRUE(script->destroyed);
}


// A screen that tells when something is drawn on it, on a fake clock that only
// the video thread's waits and captures move, and never past the time the
// test lets pass: the test sets when things are drawn, lets time run up to a
// point and looks at when the captures happened.
class DrawnScreen {
 public:
  using Instant = lw::Clock::Instant;

  explicit DrawnScreen(lw::ManualClock& clock) : clock_(clock), until_(clock.now()) {}

  // Something is drawn at `at`; the picture changes there too.
  void draw_at(Instant at) {
    std::lock_guard lock(mu_);
    drawn_.push_back(at);
  }

  // Lets the fake time run up to `t` and returns once the thread waits for more.
  void run_until(Instant t) {
    std::unique_lock lock(mu_);
    until_ = t;
    const auto parked = parked_;
    moved_.notify_all();
    const bool stopped = stopped_.wait_for(lock, 30s, [&] { return parked_ > parked; });
    ASSERT_TRUE(stopped) << "the video thread did not come to rest";
  }

  // Does `act` (sends a command, which wakes the thread) and returns once the
  // thread waits for more.
  void settle_after(const std::function<void()>& act) {
    std::unique_lock lock(mu_);
    const auto parked = parked_;
    lock.unlock();
    act();
    lock.lock();
    const bool stopped = stopped_.wait_for(lock, 30s, [&] { return parked_ > parked; });
    ASSERT_TRUE(stopped) << "the video thread did not come to rest";
  }

  std::vector<Instant> captures() {
    std::lock_guard lock(mu_);
    return captures_;
  }

  std::unique_ptr<ScreenSource> source() { return std::make_unique<Source>(*this); }

 private:
  struct Source final : ScreenSource {
    explicit Source(DrawnScreen& screen) : s(screen) {}
    std::vector<lw::protocol::MonitorInfo> monitors() override { return {{0, "Main", 256, 128, true}}; }
    bool watches_changes() const override { return true; }
    std::function<void()> waker() override {
      return [&s = s] {
        std::lock_guard lock(s.mu_);
        s.woken_ = true;
        s.moved_.notify_all();
      };
    }
    Result<CapturedFrame> capture(std::uint32_t, ReusedPixels) override {
      std::lock_guard lock(s.mu_);
      const auto now = s.clock_.now();
      s.captures_.push_back(now);
      // What was drawn so far goes into this picture.
      while (!s.drawn_.empty() && s.drawn_.front() <= now) {
        s.drawn_.pop_front();
        ++s.pictures_;
      }
      CapturedFrame frame = test::gradient_frame(256, 128);
      test::fill_rect(frame, 10, 10, 20, 20, static_cast<std::uint8_t>(s.pictures_ * 37), 0, 0);
      s.clock_.advance(kCaptureTakes);
      return frame;
    }
    ScreenWait wait(std::chrono::nanoseconds timeout, bool changes) override {
      std::unique_lock lock(s.mu_);
      const auto deadline = s.clock_.now() + timeout;
      for (;;) {
        if (std::exchange(s.woken_, false)) return ScreenWait::Woken;
        const auto now = s.clock_.now();
        if (changes && !s.drawn_.empty() && s.drawn_.front() <= deadline && s.drawn_.front() <= s.until_) {
          if (s.drawn_.front() > now) s.clock_.advance(s.drawn_.front() - now);
          return ScreenWait::Changed;  // stays queued until a capture takes it
        }
        if (deadline <= s.until_ && !(changes && !s.drawn_.empty() && s.drawn_.front() <= deadline)) {
          if (deadline > now) s.clock_.advance(deadline - now);
          return ScreenWait::TimedOut;
        }
        ++s.parked_;
        s.stopped_.notify_all();
        s.moved_.wait(lock);
      }
    }
    DrawnScreen& s;
  };

  static constexpr auto kCaptureTakes = 5ms;

  lw::ManualClock& clock_;
  std::mutex mu_;
  std::condition_variable moved_;
  std::condition_variable stopped_;
  std::deque<Instant> drawn_;
  Instant until_;
  bool woken_ = false;
  std::uint64_t parked_ = 0;
  int pictures_ = 0;
  std::vector<Instant> captures_;
};

// The fake clock as the video thread reads it: a microsecond passes at every
// reading, as on a real clock, so that no instant is read twice.
class TickingClock final : public lw::Clock {
 public:
  explicit TickingClock(lw::ManualClock& base) : base_(base) {}
  Instant now() const override {
    base_.advance(1us);
    return base_.now();
  }
  std::int64_t unix_secs() const override { return base_.unix_secs(); }

 private:
  lw::ManualClock& base_;
};

// The video thread on a DrawnScreen with one viewer, and what it queued.
struct DrawnStream {
  lw::ManualClock clock;
  TickingClock ticking{clock};
  DrawnScreen screen{clock};
  const lw::Clock::Instant t0 = clock.now();
  OutgoingReceiver out;
  VideoCommandSender commands;
  std::thread thread;

  DrawnStream() {
    auto [out_tx, out_rx] = lw::channel<OutgoingItem>();
    out = std::move(out_rx);
    auto [cmd_tx, cmd_rx] = lw::channel<VideoCommand>();
    commands = std::move(cmd_tx);
    auto source = std::make_shared<std::unique_ptr<ScreenSource>>(screen.source());
    ScreenSourceMaker maker = [source] { return std::move(*source); };
    thread = std::thread(video_thread, maker, std::move(cmd_rx), OutgoingSender(std::move(out_tx)),
                         std::make_shared<MonitorGeometry>(), std::cref<lw::Clock>(ticking), Sleeper{});
    commands.send(vc::AddViewer{1});
  }
  ~DrawnStream() {
    // The commands wake the thread, which ends with no viewer and no sender left.
    commands.send(vc::RemoveViewer{1});
    commands = {};
    thread.join();
  }

  std::vector<std::chrono::milliseconds> captures_since_start() {
    std::vector<std::chrono::milliseconds> out_ms;
    for (auto t : screen.captures()) out_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0));
    return out_ms;
  }

  std::vector<test::SentFrame> frames() {
    std::vector<test::SentFrame> sent;
    while (auto item = out.try_recv()) {
      if (item->kind == OutgoingItem::Kind::Frame) sent.push_back(test::read_frame(*item));
    }
    return sent;
  }
};

// A capture starts as soon as something is drawn, not at the next tick of a
// fixed pace; but never sooner than a frame interval after the one before,
// and what is drawn while a capture runs goes into the next one. A screen
// nobody draws on is captured again only after a long quiet.
TEST(VideoThread, CapturesWhenTheScreenChangesAtMostOncePerFrameInterval) {
  DrawnStream stream;
  const auto t0 = stream.t0;
  stream.screen.draw_at(t0 + 100ms);  // long after the first capture: captured at once
  stream.screen.draw_at(t0 + 110ms);  // 10 ms after a capture: waits for the frame interval
  stream.screen.draw_at(t0 + 400ms);
  stream.screen.draw_at(t0 + 402ms);  // while that capture runs: the next one
  stream.screen.run_until(t0 + 1s);
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(stream.captures_since_start(), (std::vector<ms>{ms(0), ms(100), ms(133), ms(400), ms(433)}));

  stream.screen.run_until(t0 + 2500ms);
  EXPECT_EQ(stream.captures_since_start().back(), ms(2433)) << "a quiet screen is looked at again after 2 s";
}

// Tiles held back while two frames are in flight go out as soon as an
// acknowledgement comes, from the picture already captured.
TEST(VideoThread, AnAcknowledgementSendsWhatWasHeldBackWithoutWaitingForACapture) {
  DrawnStream stream;
  const auto t0 = stream.t0;
  stream.screen.draw_at(t0 + 50ms);
  stream.screen.draw_at(t0 + 100ms);
  stream.screen.run_until(t0 + 120ms);
  auto sent = stream.frames();
  ASSERT_EQ(sent.size(), 2u) << "two frames in flight, the third held back";
  EXPECT_EQ(stream.screen.captures().size(), 3u);

  stream.screen.settle_after([&] { stream.commands.send(vc::Ack{1, sent.back().frame.seq}); });
  auto after = stream.frames();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].frame.seq, 3u);
  EXPECT_EQ(stream.screen.captures().size(), 3u) << "no new capture was needed";
}

}  // namespace
}  // namespace lw::screen
