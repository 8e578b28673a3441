#include "screen/video_thread.h"

#include <gtest/gtest.h>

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
      Result<CapturedFrame> capture(std::uint32_t i, std::vector<std::uint8_t> reuse) override {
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

}  // namespace
}  // namespace lw::screen
