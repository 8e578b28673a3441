#include "screen/video_streamer.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "video_test_support.h"

namespace lw::screen {
namespace {

using namespace std::chrono_literals;
namespace vc = video_command;
namespace he = lw::protocol::host_event;

class VideoStreamerTest : public ::testing::Test {
 protected:
  VideoStreamerTest() {
    script->monitors = {{0, "Main", 1920, 1080, true}, {1, "Side", 1366, 768, false}};
    script->picture = test::gradient_frame(1920, 1080);
    auto [tx, rx] = lw::channel<OutgoingItem>();
    outgoing = std::move(rx);
    streamer = std::make_unique<VideoStreamer>(std::make_unique<test::ScriptedSource>(script), std::move(tx),
                                               geometry, clock);
  }

  std::vector<OutgoingItem> drain() {
    std::vector<OutgoingItem> items;
    while (auto item = outgoing.try_recv()) items.push_back(std::move(*item));
    return items;
  }

  // Advances the clock by one pass interval (or `step`) and runs a pass;
  // returns the frames it queued.
  std::vector<test::SentFrame> pass(lw::Clock::Instant::duration step = 33ms) {
    clock.advance(step);
    EXPECT_TRUE(streamer->capture_and_serve());
    std::vector<test::SentFrame> frames;
    for (auto& item : drain()) {
      if (item.kind == OutgoingItem::Kind::Frame) frames.push_back(test::read_frame(item));
      else events.push_back(std::move(item));
    }
    return frames;
  }

  // Decodes every piece, checks it against the current picture and returns the
  // covered tiles.
  std::set<std::pair<int, int>> check_pieces(const test::SentFrame& sent, int want_subsampling,
                                             double max_mean_error = 8.0) {
    std::set<std::pair<int, int>> tiles;
    const auto& pic = script->picture;
    EXPECT_EQ(sent.frame.fw, pic.width);
    EXPECT_EQ(sent.frame.fh, pic.height);
    for (const auto& t : sent.frame.tiles) {
      auto d = test::decode_jpeg(t.data);
      EXPECT_TRUE(d.has_value());
      if (!d) continue;
      EXPECT_EQ(d->width, t.w);
      EXPECT_EQ(d->height, t.h);
      EXPECT_EQ(d->subsampling, want_subsampling);
      EXPECT_LE(t.w, 8 * 64);
      EXPECT_LE(test::mean_channel_error(*d, pic, t.x, t.y), max_mean_error) << t.x << "," << t.y;
      for (int x = t.x; x < t.x + t.w; x += 64) {
        bool fresh = tiles.insert({x / 64, t.y / 64}).second;
        EXPECT_TRUE(fresh) << "tile sent twice";
      }
    }
    return tiles;
  }

  static std::size_t tile_count(const test::SentFrame& f) {
    std::size_t n = 0;
    for (const auto& t : f.frame.tiles) n += (t.w + 63) / 64;
    return n;
  }

  void change_picture(int round) {
    test::fill_rect(script->picture, 200, 130, 100, 30, static_cast<std::uint8_t>(round * 40), 10, 200);
  }

  lw::ManualClock clock;
  std::shared_ptr<test::Script> script = std::make_shared<test::Script>();
  SharedMonitorGeometry geometry = std::make_shared<MonitorGeometry>();
  OutgoingReceiver outgoing;
  std::unique_ptr<VideoStreamer> streamer;
  std::vector<OutgoingItem> events;
};

TEST_F(VideoStreamerTest, NewViewerGetsTheMonitorsThenOneCompleteFrame) {
  streamer->apply(vc::SelectMonitor{0});
  streamer->apply(vc::AddViewer{7});
  auto queued = drain();
  ASSERT_EQ(queued.size(), 1u);
  std::uint32_t sid = 0;
  auto event = test::read_event(queued[0], &sid);
  ASSERT_TRUE(event);
  EXPECT_EQ(sid, 7u);
  EXPECT_EQ(*event, lw::protocol::HostEvent(he::Monitors{script->monitors, 0}));

  script->picture.origin_x = -1920;
  script->picture.origin_y = 40;
  script->picture.scale = 0.0f;  // taken as 1
  auto frames = pass();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].sid, 7u);
  EXPECT_EQ(frames[0].frame.seq, 1u);
  // 30 x 17 tiles in pieces of 8, 8, 8 and 6 per row; the bottom row is 56 high.
  EXPECT_EQ(frames[0].frame.tiles.size(), 17u * 4u);
  EXPECT_EQ(frames[0].frame.tiles.back().h, 56);
  EXPECT_EQ(check_pieces(frames[0], TJSAMP_420).size(), 30u * 17u);

  EXPECT_EQ(geometry->frame_size(), (FrameSize{1920, 1080}));
  EXPECT_EQ(geometry->origin(), (DesktopOrigin{-1920, 40}));
  EXPECT_EQ(geometry->scale(), 1.0f);
}

// A frame's buffer carries a later frame once the session has sent it and let
// it go, so a steady stream allocates nothing per frame; a frame still held is
// never written over.
TEST_F(VideoStreamerTest, AFrameBufferIsReusedOnceSentNeverWhileHeld) {
  const auto next_frame = [&] {
    clock.advance(33ms);
    EXPECT_TRUE(streamer->capture_and_serve());
    for (auto& item : drain())
      if (item.kind == OutgoingItem::Kind::Frame) return std::move(item);
    ADD_FAILURE() << "no frame";
    return OutgoingItem{};
  };
  streamer->apply(vc::AddViewer{7});
  OutgoingItem first = next_frame();  // the whole picture
  const std::vector<std::uint8_t> first_bytes = first.frame.bytes();
  const std::uint8_t* first_storage = first.frame.data();
  streamer->apply(vc::Ack{7, 1});
  change_picture(1);
  OutgoingItem second = next_frame();
  EXPECT_NE(second.frame.data(), first_storage);
  EXPECT_EQ(first.frame.bytes(), first_bytes);

  first = OutgoingItem{};  // sent
  streamer->apply(vc::Ack{7, 2});
  change_picture(2);
  OutgoingItem third = next_frame();
  EXPECT_EQ(third.frame.data(), first_storage);
  EXPECT_EQ(test::read_frame(third).frame.seq, 3u);
}

TEST_F(VideoStreamerTest, AfterTheFirstFrameOnlyChangedTilesAreSent) {
  streamer->apply(vc::AddViewer{7});
  ASSERT_EQ(pass().size(), 1u);
  streamer->apply(vc::Ack{7, 1});

  EXPECT_TRUE(pass().empty());  // nothing changed
  change_picture(1);            // (200, 130) to (300, 160): in tiles 3 and 4 of tile row 2
  auto frames = pass();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].frame.seq, 2u);
  ASSERT_EQ(frames[0].frame.tiles.size(), 1u);
  const auto& t = frames[0].frame.tiles[0];
  // Only the changed pixels, widened to whole 16-pixel chroma blocks.
  EXPECT_EQ((std::array<int, 4>{t.x, t.y, t.w, t.h}), (std::array<int, 4>{192, 128, 112, 32}));
  check_pieces(frames[0], TJSAMP_420);

  // A refresh asks for everything again; unknown sids change nothing.
  streamer->apply(vc::Refresh{7});
  streamer->apply(vc::Refresh{99});
  streamer->apply(vc::Ack{99, 1});
  streamer->apply(vc::RemoveViewer{99});
  frames = pass();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(tile_count(frames[0]), 510u);

  streamer->apply(vc::RemoveViewer{7});
  EXPECT_FALSE(streamer->has_viewers());
  EXPECT_GT(script->reuse_capacities.back(), 0u);  // while streaming, storage is reused

  // Between viewers no picture storage is kept.
  streamer->drop_previous_capture();
  streamer->apply(vc::AddViewer{8});
  ASSERT_EQ(pass().size(), 1u);
  EXPECT_EQ(script->reuse_capacities.back(), 0u);
}

TEST_F(VideoStreamerTest, HoldsBackBeyondTwoFramesUntilAcksOrTheirLoss) {
  streamer->apply(vc::AddViewer{7});
  std::vector<test::SentFrame> sent;
  auto start = clock.now();
  int round = 0;
  // A viewer that never acknowledges while the screen keeps changing.
  while (clock.now() - start < 3s) {
    change_picture(++round);
    for (auto& f : pass()) sent.push_back(std::move(f));
  }
  ASSERT_EQ(sent.size(), 2u);
  const ViewerStream* v = streamer->viewer(7);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->in_flight.size(), 2u);
  EXPECT_EQ(v->control.quality, kMinQuality);  // 65, 55, 45, 35, 30: one step per half second

  // More than 3 s after the first frame, the acks count as lost: the tiles that
  // changed meanwhile leave in the same pass.
  change_picture(++round);
  auto late = pass(200ms);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].frame.seq, 3u);
  EXPECT_EQ(tile_count(late[0]), 2u);
  check_pieces(late[0], TJSAMP_420);
}

TEST_F(VideoStreamerTest, LooksOnlyWhereTheSourceSaysSomethingWasDrawn) {
  streamer->apply(vc::AddViewer{7});
  ASSERT_EQ(pass().size(), 1u);
  streamer->apply(vc::Ack{7, 1});

  script->picture.changed = std::vector<PixelArea>{};  // nothing drawn
  change_picture(1);
  EXPECT_TRUE(pass().empty()) << "a source that saw nothing drawn is believed";

  script->picture.changed = std::vector<PixelArea>{{250, 140, 20, 5}};  // inside the change, over tiles 3 and 4
  auto frames = pass();
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].frame.tiles.size(), 1u);
  const auto& t = frames[0].frame.tiles[0];
  // The tiles under the area are compared whole, so all of their change is found.
  EXPECT_EQ((std::array<int, 4>{t.x, t.y, t.w, t.h}), (std::array<int, 4>{192, 128, 112, 32}));
  streamer->apply(vc::Ack{7, frames[0].frame.seq});

  change_picture(2);
  script->picture.changed = std::vector<PixelArea>{{0, 600, 10, 10}};
  EXPECT_TRUE(pass().empty()) << "only the tiles under the drawn areas are compared";

  // Whoever drops the previous picture tells the source, so its next one is whole.
  const int before = script->forgotten;
  streamer->apply(vc::SelectMonitor{0});
  EXPECT_EQ(script->forgotten, before + 1);
}

TEST_F(VideoStreamerTest, FramesWaitWhileTheQueueToTheServerIsFullButEventsDoNot) {
  // A server that stopped taking the host's messages and a viewer whose acks
  // stall: every lost-ack time-out would add a complete frame.
  constexpr std::size_t kLimit = 1u << 20;
  auto [tx, rx] = outgoing_queue(kLimit);
  outgoing = std::move(rx);
  streamer = std::make_unique<VideoStreamer>(std::make_unique<test::ScriptedSource>(script), std::move(tx), geometry,
                                             clock);
  streamer->apply(vc::AddViewer{7});
  for (int i = 0; i < 12; ++i) {
    streamer->apply(vc::Refresh{7});
    clock.advance(3500ms);
    ASSERT_TRUE(streamer->capture_and_serve());
  }
  std::size_t frame_bytes = 0, frames = 0, stats = 0;
  for (auto& item : drain()) {
    if (item.kind == OutgoingItem::Kind::Frame) {
      frame_bytes += item.frame.size();
      ++frames;
    } else if (std::holds_alternative<he::Stats>(item.event)) {
      ++stats;
    }
  }
  EXPECT_GE(frames, 1u) << frame_bytes;
  EXPECT_LT(frames, 12u) << frame_bytes;
  EXPECT_LE(frame_bytes, kLimit);
  EXPECT_GE(stats, 5u);  // one per pass that found two seconds gone, frames or not

  // Once the queue has room the frames go on, numbered without a gap.
  auto next = pass(3500ms);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].frame.seq, frames + 1);
}

TEST_F(VideoStreamerTest, QualityFallsUnderASlowRoundTripAndRisesAgain) {
  streamer->apply(vc::AddViewer{7});
  int round = 0;
  // One changed frame per half second, acknowledged after `ack_delay`.
  auto exchange = [&](auto ack_delay) {
    change_picture(++round);
    auto frames = pass(500ms);
    ASSERT_EQ(frames.size(), 1u);
    // Only the sharp-edged rectangle is sent, so at the lowest quality its
    // average error is higher than a whole tile's.
    check_pieces(frames[0], TJSAMP_420, 12.0);
    clock.advance(ack_delay);
    streamer->apply(vc::Ack{7, frames[0].frame.seq});
  };
  for (int i = 0; i < 10; ++i) exchange(600ms);
  const ViewerStream* v = streamer->viewer(7);
  EXPECT_GT(v->control.rtt_ms, 400.0f);
  EXPECT_EQ(v->control.quality, kMinQuality);
  EXPECT_TRUE(v->in_flight.empty());

  for (int i = 0; i < 40; ++i) exchange(20ms);
  EXPECT_LT(v->control.rtt_ms, 150.0f);
  EXPECT_EQ(v->control.quality, kMaxQuality);
}

TEST_F(VideoStreamerTest, AStillScreenIsRefinedAt92In96TileFrames) {
  streamer->apply(vc::AddViewer{7});
  auto first = pass();
  ASSERT_EQ(first.size(), 1u);
  streamer->apply(vc::Ack{7, 1});
  EXPECT_TRUE(pass(300ms).empty());  // still only 333 ms since the change

  std::size_t refined = 0;
  std::set<std::pair<int, int>> covered;
  for (int i = 0; i < 6; ++i) {
    auto frames = pass(100ms);
    ASSERT_EQ(frames.size(), 1u) << i;
    EXPECT_EQ(tile_count(frames[0]), i < 5 ? 96u : 510u - 5 * 96u);
    for (auto tile : check_pieces(frames[0], TJSAMP_444)) covered.insert(tile);
    refined += tile_count(frames[0]);
    streamer->apply(vc::Ack{7, frames[0].frame.seq});
  }
  EXPECT_EQ(refined, 510u);
  EXPECT_EQ(covered.size(), 510u);
  EXPECT_TRUE(pass(100ms).empty());  // nothing left below 92

  // A change is sent at the viewer's quality, and refined again once still.
  change_picture(1);
  auto changed = pass();
  ASSERT_EQ(changed.size(), 1u);
  check_pieces(changed[0], TJSAMP_420);
  streamer->apply(vc::Ack{7, changed[0].frame.seq});
  auto again = pass(400ms);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(tile_count(again[0]), 2u);
  check_pieces(again[0], TJSAMP_444);
}

TEST_F(VideoStreamerTest, ReportsStatisticsAfterTwoSecondsWithTheFirstFrameSent) {
  streamer->apply(vc::AddViewer{7});
  std::uint64_t jpeg_bytes = 0;
  std::uint32_t frames_sent = 0;
  int round = 0;
  auto start = clock.now();
  for (;;) {
    change_picture(++round);
    auto frames = pass(100ms);
    ASSERT_EQ(frames.size(), 1u);
    streamer->apply(vc::Ack{7, frames[0].frame.seq});
    ++frames_sent;
    for (const auto& t : frames[0].frame.tiles) jpeg_bytes += t.data.size();
    if (clock.now() - start >= 2s) break;
    // Before two seconds only the monitors event is there.
    ASSERT_EQ(events.size(), 1u);
  }
  ASSERT_EQ(events.size(), 2u);
  auto stats = test::read_event(events[1]);
  ASSERT_TRUE(stats);
  auto* s = std::get_if<he::Stats>(&*stats);
  ASSERT_NE(s, nullptr);
  float secs = std::chrono::duration<float>(clock.now() - start).count();
  EXPECT_FLOAT_EQ(s->fps, static_cast<float>(frames_sent) / secs);
  EXPECT_EQ(s->quality, streamer->viewer(7)->control.quality);
  EXPECT_EQ(s->kbps, static_cast<std::uint32_t>(static_cast<float>(jpeg_bytes) * 8.0f / 1000.0f / secs));
  EXPECT_EQ(streamer->viewer(7)->frames, 0u);
  EXPECT_EQ(streamer->viewer(7)->bytes, 0u);
}

TEST_F(VideoStreamerTest, AMonitorOfAnotherSizeGivesEveryViewerACompleteFrame) {
  streamer->apply(vc::AddViewer{1});
  streamer->apply(vc::AddViewer{2});
  ASSERT_EQ(pass().size(), 2u);
  streamer->apply(vc::Ack{1, 1});
  streamer->apply(vc::Ack{2, 1});

  streamer->apply(vc::SelectMonitor{1});
  script->picture = test::gradient_frame(1366, 768);
  auto frames = pass();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(script->captured_indexes.back(), 1u);
  EXPECT_EQ(geometry->frame_size(), (FrameSize{1366, 768}));
  for (const auto& f : frames) {
    EXPECT_EQ(f.frame.seq, 2u);
    EXPECT_EQ(check_pieces(f, TJSAMP_420).size(), 22u * 12u);
    // Rows are cut 8, 8, 6; the last piece ends at the 22-pixel right column.
    EXPECT_EQ(f.frame.tiles[2].x, 1024);
    EXPECT_EQ(f.frame.tiles[2].w, 342);
  }

  // A later viewer is told the current choice.
  events.clear();
  streamer->apply(vc::AddViewer{3});
  auto added = drain();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(*test::read_event(added[0]), lw::protocol::HostEvent(he::Monitors{script->monitors, 1}));
}

// The viewer page takes frames only of the sizes the host told it of.
TEST_F(VideoStreamerTest, AScreenOfANewSizeIsAnnouncedToEveryViewerBeforeItsFrame) {
  streamer->apply(vc::AddViewer{1});
  streamer->apply(vc::AddViewer{2});
  ASSERT_EQ(pass().size(), 2u);
  ASSERT_EQ(events.size(), 2u);  // the monitors, no resize for the first picture
  streamer->apply(vc::Ack{1, 1});
  streamer->apply(vc::Ack{2, 1});

  script->picture = test::gradient_frame(2560, 1440);
  clock.advance(33ms);
  ASSERT_TRUE(streamer->capture_and_serve());
  auto items = drain();
  ASSERT_EQ(items.size(), 4u);
  for (std::uint32_t sid : {1u, 2u}) {
    auto told = std::find_if(items.begin(), items.end(), [&](const OutgoingItem& i) {
      return i.sid == sid && i.kind == OutgoingItem::Kind::Event;
    });
    auto framed = std::find_if(items.begin(), items.end(), [&](const OutgoingItem& i) {
      return i.sid == sid && i.kind == OutgoingItem::Kind::Frame;
    });
    ASSERT_TRUE(told != items.end() && framed != items.end()) << sid;
    EXPECT_LT(told, framed) << sid;
    EXPECT_EQ(*test::read_event(*told), lw::protocol::HostEvent(he::Resize{2560, 1440}));
    EXPECT_EQ(test::read_frame(*framed).frame.fw, 2560);
  }

  // The same size again is no news.
  streamer->apply(vc::Ack{1, 2});
  streamer->apply(vc::Ack{2, 2});
  change_picture(1);
  events.clear();
  EXPECT_EQ(pass().size(), 2u);
  EXPECT_TRUE(events.empty());
}

TEST_F(VideoStreamerTest, ACaptureFailureSendsNothingAndKeepsTheStreams) {
  streamer->apply(vc::AddViewer{7});
  ASSERT_EQ(pass().size(), 1u);
  streamer->apply(vc::Ack{7, 1});
  script->failure = "grab refused";
  change_picture(1);
  clock.advance(33ms);
  EXPECT_FALSE(streamer->capture_and_serve());
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(streamer->viewer(7)->seq, 1u);

  // A source that gives fewer bytes than its size says is refused the same way.
  script->failure.reset();
  auto good = script->picture;
  script->picture.pixels.resize(100);
  EXPECT_FALSE(streamer->capture_and_serve());
  EXPECT_TRUE(drain().empty());
  // So is one wider than a frame header can say.
  script->picture = test::solid_frame(70000, 1, 1, 2, 3);
  EXPECT_FALSE(streamer->capture_and_serve());
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(geometry->frame_size(), (FrameSize{1920, 1080}));

  script->picture = good;
  auto frames = pass();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(tile_count(frames[0]), 2u);
}

TEST(StreamStats, RatesOverThePeriodWithSaturatedKbps) {
  struct Case {
    std::uint32_t frames;
    std::uint64_t bytes;
    float secs;
    float fps;
    std::uint32_t kbps;
  };
  for (auto c : {Case{60, 250'000, 2.0f, 30.0f, 1000}, Case{0, 0, 2.5f, 0.0f, 0},
                 Case{59, 300'000, 2.0f, 29.5f, 1200},
                 Case{1, 1'000'000'000'000'000ull, 2.0f, 0.5f, 4'294'967'295u}}) {
    auto s = stream_stats(c.frames, c.bytes, c.secs, 71);
    EXPECT_FLOAT_EQ(s.fps, c.fps);
    EXPECT_EQ(s.quality, 71);
    EXPECT_EQ(s.kbps, c.kbps) << c.bytes;
  }
}

TEST(ViewerStream, AcksRemoveOlderFramesAcrossTheWrapAndTimeTheNamedOne) {
  lw::ManualClock clock;
  auto t0 = clock.now();
  ViewerStream v(4, t0);
  v.in_flight = {{0xFFFFFFFEu, t0}, {0xFFFFFFFFu, t0 + 100ms}, {0u, t0 + 200ms}, {1u, t0 + 300ms}};

  v.acknowledge(0xFFFFFFF0u, t0 + 400ms);  // older than all: nothing
  EXPECT_EQ(v.in_flight.size(), 4u);
  EXPECT_EQ(v.control.rtt_ms, 50.0f);

  v.acknowledge(0u, t0 + 450ms);  // 0 is newer than 0xFFFFFFFF
  ASSERT_EQ(v.in_flight.size(), 1u);
  EXPECT_EQ(v.in_flight.front().seq, 1u);
  EXPECT_FLOAT_EQ(v.control.rtt_ms, 0.8f * 50.0f + 0.2f * 250.0f);

  v.acknowledge(1u, t0 + 250ms);  // a clock reading before the send counts as 0
  EXPECT_TRUE(v.in_flight.empty());
  EXPECT_FLOAT_EQ(v.control.rtt_ms, 0.8f * (0.8f * 50.0f + 0.2f * 250.0f));
}

TEST(QualityControl, StepsDownByTenAndUpByThreeAtMostEveryHalfSecond) {
  lw::ManualClock clock;
  QualityControl q(clock.now());
  auto decide_after = [&](auto wait, std::uint32_t due, std::uint32_t late, float rtt) {
    clock.advance(wait);
    q.due = due;
    q.late = late;
    q.rtt_ms = rtt;
    q.decide(clock.now());
    return int(q.quality);
  };
  EXPECT_EQ(decide_after(499ms, 10, 10, 50), 65);  // too soon
  std::vector<int> down;
  for (int i = 0; i < 5; ++i) down.push_back(decide_after(500ms, 10, 4, 50));  // 40 % late
  EXPECT_EQ(down, (std::vector<int>{55, 45, 35, 30, 30}));
  EXPECT_EQ(decide_after(500ms, 0, 0, 401), 30);     // slow round trip
  EXPECT_EQ(decide_after(500ms, 10, 2, 100), 30);    // between the thresholds: stays
  EXPECT_EQ(decide_after(500ms, 0, 0, 149), 33);     // nothing due counts as keeping up
  std::vector<int> up;
  for (int i = 0; i < 17; ++i) up.push_back(decide_after(500ms, 20, 1, 100));
  EXPECT_EQ(up.back(), 80);
  EXPECT_EQ(up[14], 78);
  EXPECT_EQ(q.due, 0u);
  EXPECT_EQ(q.late, 0u);
}

}  // namespace
}  // namespace lw::screen
