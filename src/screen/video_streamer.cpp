/*
 * Streams one captured monitor to every admitted viewer on the video thread. apply() turns viewer
 * commands into per-viewer state. capture_and_serve() grabs a picture, marks the tiles that differ
 * from the previous one as dirty for every viewer, and then serves each viewer. serve() sends
 * dirty tiles, holds them back, or re-sends tiles at the refinement quality once the screen is
 * still. send_frame() encodes and queues the frame and puts refused tiles back as dirty.
 * next_service() mirrors serve() so the caller knows when serve_again() is due without a new
 * capture.
 */
#include "screen/video_streamer.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "core/log.h"
#include "protocol/codec.h"
#include "protocol/frame.h"
#include "screen/screen_check.h"
#include "screen/stage_stamps.h"

namespace lw::screen {

namespace {

using namespace std::chrono_literals;

// When the oldest in-flight frame is unacknowledged for longer than this, its acknowledgements are
// taken as lost, which frees room to send.
constexpr auto kLostAckTimeout = 3s;
// Refinement waits until no tile has changed for this long.
constexpr auto kStillScreenDelay = 350ms;
// What serve() compares with ">" and "<=" is due just after the limit.
constexpr auto kJustAfter = 1ms;
// Each viewer gets a Stats event at most once per this many seconds.
constexpr float kStatsPeriodSecs = 2.0f;

auto video_log() { return lw::logger("ostrane_host::video"); }

float seconds_between(lw::Clock::Instant from, lw::Clock::Instant to) {
  return std::chrono::duration<float>(to - from).count();
}

// f32 to u32 with saturation: negative or not a number gives 0.
std::uint32_t saturate_u32(float v) {
  // The negated test also catches NaN, for which every comparison is false.
  if (!(v > 0.0f)) return 0;
  // 4294967040 is the largest float below 2^32 (floats there are 256 apart); anything larger would
  // not convert to a uint32.
  if (v > 4294967040.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

lw::protocol::host_event::Stats stream_stats(std::uint32_t frames, std::uint64_t jpeg_bytes, float secs,
                                             std::uint8_t quality) {
  lw::protocol::host_event::Stats stats;
  // Example: 60 frames and 500000 JPEG bytes over 2 s give 30 fps and 500000 x 8 / 1000 / 2 = 2000
  // kbps.
  stats.fps = static_cast<float>(frames) / secs;
  stats.quality = quality;
  stats.kbps = saturate_u32(static_cast<float>(jpeg_bytes) * 8.0f / 1000.0f / secs);
  return stats;
}

void send_host_event(const OutgoingSender& outgoing, std::uint32_t sid, lw::protocol::HostEvent event) {
  outgoing.send(OutgoingItem::event_for(sid, std::move(event)));
}

// last_pass_ starts at construction, so pacing counts from then and not from the clock's epoch.
VideoStreamer::VideoStreamer(std::unique_ptr<ScreenSource> source, OutgoingSender outgoing,
                             SharedMonitorGeometry geometry, const lw::Clock& clock)
    : source_(std::move(source)),
      outgoing_(std::move(outgoing)),
      geometry_(std::move(geometry)),
      clock_(clock),
      log_(lw::logger("ostrane_host::video")),
      last_pass_(clock.now()) {}

// Publishes the first monitor's size before any capture; with no monitors the geometry is left as
// it was.
void VideoStreamer::publish_initial_size() {
  auto list = source_->monitors();
  if (!list.empty()) geometry_->set_frame_size({list.front().width, list.front().height});
}

// Null for an unknown sid.
const ViewerStream* VideoStreamer::viewer(std::uint32_t sid) const {
  auto it = viewers_.find(sid);
  return it == viewers_.end() ? nullptr : &it->second;
}

void VideoStreamer::apply(const VideoCommand& command) {
  namespace vc = video_command;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, vc::AddViewer>) {
          // The list sent below is the viewer's first word of the monitors, and a viewer takes
          // frames only of sizes it was told.
          auto monitors = source_->monitors();
          if (monitors.empty()) {
            // Nothing will ever be streamed: the viewer is told why instead of
            // waiting for a first frame.
            if (auto ready = check_screen(*source_); !ready) {
              video_log()->warn("viewer {} sent away: {}", c.sid, ready.error());
              outgoing_.send(OutgoingItem::end_for(c.sid, no_screen_close_reason(ready.error())));
              // The viewer is not added, so no frame is ever prepared for it.
              return;
            }
          }
          send_host_event(outgoing_, c.sid, lw::protocol::host_event::Monitors{std::move(monitors), selected_monitor_});
          // A repeated AddViewer for the same sid starts that viewer over with fresh state.
          viewers_.insert_or_assign(c.sid, ViewerStream(grid_.tile_count(), clock_.now()));
        } else if constexpr (std::is_same_v<T, vc::RemoveViewer>) {
          // Erasing an unknown sid does nothing; acks and refreshes for an unknown sid are ignored
          // below.
          viewers_.erase(c.sid);
        } else if constexpr (std::is_same_v<T, vc::Ack>) {
          if (auto it = viewers_.find(c.sid); it != viewers_.end()) {
            it->second.acknowledge(c.seq, clock_.now());
          }
        } else if constexpr (std::is_same_v<T, vc::Refresh>) {
          if (auto it = viewers_.find(c.sid); it != viewers_.end()) {
            it->second.reset_tiles(grid_.tile_count());
          }
        } else if constexpr (std::is_same_v<T, vc::SelectMonitor>) {
          // Not checked here: an index past the list captures the first monitor.
          selected_monitor_ = c.index;
          // The next capture is whole, since the previous picture was of another monitor.
          forget_previous_capture();
        }
      },
      command);
}

void VideoStreamer::adopt_frame_geometry(const CapturedFrame& frame) {
  if (frame.width != grid_.width || frame.height != grid_.height) {
    // A 0 x 0 grid means no frame yet, so the first frame is not announced as a resize.
    const bool resized = grid_.width != 0 || grid_.height != 0;
    grid_ = TileGrid::of(frame.width, frame.height);
    // The previous picture has another size and cannot be compared, so the next comparison treats
    // every tile as wholly changed.
    forget_previous_capture();
    for (auto& [sid, viewer] : viewers_) {
      viewer.reset_tiles(grid_.tile_count());
      // A viewer takes frames only of the sizes it was told (on admission, the
      // monitors, a resize): a screen that changed size says so before its frame.
      if (resized) {
        send_host_event(outgoing_, sid,
                        lw::protocol::host_event::Resize{static_cast<std::uint32_t>(frame.width),
                                                         static_cast<std::uint32_t>(frame.height)});
      }
    }
    geometry_->set_frame_size(
        {static_cast<std::uint32_t>(frame.width), static_cast<std::uint32_t>(frame.height)});
  }
  // Origin and scale are published on every frame, not only on a size change; a scale of 0, below
  // 0 or NaN is published as 1.
  geometry_->set_origin({frame.origin_x, frame.origin_y});
  geometry_->set_scale(frame.scale > 0.0f ? frame.scale : 1.0f);
}

void VideoStreamer::forget_previous_capture() {
  previous_.reset();
  source_->forget_previous();
}

bool VideoStreamer::capture_and_serve(std::optional<lw::Clock::Instant> change_seen) {
  // Times of this pass, written into the trace line of each frame it sends; fresh tells a new
  // capture apart from serve_again.
  pass_ = PassTimes{change_seen, clock_.now(), {}, {}, true};
  last_pass_ = pass_.start;
  // std::exchange moves the spare buffer into the capture and leaves spare_ empty, so one buffer
  // is never held in two places.
  auto captured = source_->capture(selected_monitor_, std::exchange(spare_, {}));
  pass_.captured = pass_.compared = clock_.now();
  // An empty change list means nothing was drawn; its pixels hold no new picture and go back as
  // the spare with their number, so the source can bring them up to date later.
  if (captured && captured->changed && captured->changed->empty()) {
    spare_ = {std::move(captured->pixels), captured->picture};  // no new picture in it
    // The previous picture stands in only at the same size; otherwise it cannot be what the
    // viewers should see.
    if (previous_ && captured->width == previous_->width && captured->height == previous_->height) {
      // Nothing was drawn: the previous picture still stands and there is
      // nothing to compare.
      for (auto& [sid, viewer] : viewers_) serve(sid, viewer, *previous_);
      return true;
    }
    // Without a previous picture to stand in a whole one is needed.
    source_->forget_previous();
    // This second capture follows forget_previous, so it is whole.
    captured = source_->capture(selected_monitor_, std::exchange(spare_, {}));
  }
  // Frames carry their size and piece count in 16 bits, and the kernels trust
  // the buffer size.
  if (captured && !fits_in_a_frame(captured->width, captured->height)) {
    // The capture becomes an error and is handled like a failed capture below.
    captured = fail("picture of " + std::to_string(captured->width) + " x " +
                    std::to_string(captured->height) + " pixels is too large to stream");
  } else if (captured && captured->pixels.size() != captured->width * captured->height * 4) {
    captured = fail("picture of " + std::to_string(captured->pixels.size()) + " bytes for " +
                    std::to_string(captured->width) + " x " + std::to_string(captured->height) +
                    " pixels");
  }
  if (!captured) {
    video_log()->debug("capture failed: {}", captured.error());
    // No viewer is served after a failed capture; false tells the caller.
    return false;
  }
  auto frame = std::make_unique<CapturedFrame>(std::move(captured).value());
  // Geometry comes first: a size change drops previous_, so the comparison below never mixes two
  // grids.
  adopt_frame_geometry(*frame);

  // With no previous picture every tile counts as wholly changed; with the source's change list
  // only the tiles it touches are compared; otherwise every tile is.
  std::vector<TileBox> changed =
      !previous_       ? std::vector<TileBox>(grid_.tile_count(), kWholeTile)
      : frame->changed ? change_boxes_in(grid_, frame->pixels, previous_->pixels, *frame->changed, &pool_)
                       : change_boxes(grid_, frame->pixels, previous_->pixels, &pool_);
  pass_.compared = clock_.now();
  // last_change moves only when something differs, and that is what keeps refinement waiting for a
  // still screen.
  if (std::any_of(changed.begin(), changed.end(), [](TileBox b) { return !b.empty(); })) {
    auto now = clock_.now();
    for (auto& [sid, viewer] : viewers_) {
      viewer.last_change = now;
      for (std::size_t i = 0; i < changed.size(); ++i) {
        if (changed[i].empty()) continue;
        viewer.dirty[i] = 1;
        // Boxes grow by union until the tile is sent, so changes from several captures all go out
        // together.
        viewer.dirty_boxes[i] = unite(viewer.dirty_boxes[i], changed[i]);
      }
    }
  }
  for (auto& [sid, viewer] : viewers_) serve(sid, viewer, *frame);

  // The replaced picture's storage, with its number, becomes the spare for the next capture.
  if (previous_) spare_ = {std::move(previous_->pixels), previous_->picture};
  previous_ = std::move(frame);
  // Saved so serve_again stamps its frames with the times of the capture they come from.
  previous_pass_ = pass_;
  return true;
}

void VideoStreamer::serve_again() {
  // Nothing to send before the first successful capture.
  if (!previous_) return;
  pass_ = previous_pass_;
  pass_.fresh = false;
  // last_pass_ moves to now, so pacing in next_service counts from this pass.
  last_pass_ = clock_.now();
  for (auto& [sid, viewer] : viewers_) serve(sid, viewer, *previous_);
}

std::optional<lw::Clock::Instant> VideoStreamer::next_service(lw::Clock::Instant now) const {
  std::optional<lw::Clock::Instant> soonest;
  for (const auto& [sid, viewer] : viewers_) {
    const auto at = next_service(viewer, now);
    // nullopt when no viewer needs anything.
    if (at && (!soonest || *at < *soonest)) soonest = at;
  }
  return soonest;
}

// Mirrors serve(): when would it send something, or make a decision that
// changes the quality, without a new capture?
std::optional<lw::Clock::Instant> VideoStreamer::next_service(const ViewerStream& viewer,
                                                              lw::Clock::Instant now) const {
  std::optional<lw::Clock::Instant> at;
  auto consider = [&](lw::Clock::Instant t) {
    // A time already past counts as now.
    t = std::max(t, now);
    if (!at || t < *at) at = t;
  };
  // The earliest a new pass is due by the frame rate, counted from the last one; e.g. with a last
  // change at 0 ms and a paced time of 16 ms, a refinement is due at 351 ms.
  const auto paced = last_pass_ + kFrameInterval;
  const bool full = viewer.in_flight.size() >= kMaxFramesInFlight;
  const bool no_room = !outgoing_.room_for_frames();
  const bool any_dirty = std::find(viewer.dirty.begin(), viewer.dirty.end(), 1) != viewer.dirty.end();
  const bool unrefined =
      std::any_of(viewer.unrefined.begin(), viewer.unrefined.end(), [](TileBox b) { return !b.empty(); });
  if (any_dirty || unrefined) {
    // While acks stall, the lost-ack time-out is when serve frees the viewer.
    if (!viewer.in_flight.empty()) consider(viewer.in_flight.front().sent + kLostAckTimeout + kJustAfter);
    if (no_room) consider(paced);  // the queue drains without telling anyone
    if (!full && !no_room) {
      // Tiles held back go at once; a refinement waits for a still screen.
      consider(any_dirty ? now : std::max(viewer.last_change + kStillScreenDelay + kJustAfter, paced));
    }
  }
  // Even with nothing to send, a pending quality decision needs a call at its decision time.
  if (viewer.control.would_adjust()) consider(viewer.control.last_adjust + kDecisionInterval);
  return at;
}

void VideoStreamer::serve(std::uint32_t sid, ViewerStream& viewer, const CapturedFrame& frame) {
  auto now = clock_.now();
  // Strictly longer than the time-out, which is why next_service adds kJustAfter.
  if (!viewer.in_flight.empty() && now - viewer.in_flight.front().sent > kLostAckTimeout) {
    viewer.in_flight.clear();  // acknowledgements taken as lost
  }
  bool any_dirty = std::find(viewer.dirty.begin(), viewer.dirty.end(), 1) != viewer.dirty.end();
  // Also held back while the queue to the server is full of frames (a viewer
  // whose acks stall still gets a frame each lost-ack time-out).
  bool held_back = viewer.in_flight.size() >= kMaxFramesInFlight || !outgoing_.room_for_frames();

  if (any_dirty) {
    // due counts passes that had tiles to send, and late, below, those of them held back.
    ++viewer.control.due;
    if (held_back) {
      ++viewer.control.late;  // the tiles stay dirty and leave with a later frame
      viewer.control.decide(now);
      return;
    }
    std::vector<std::uint8_t> mask(viewer.dirty.size(), 0);
    // The swaps hand the dirty mask and boxes to this frame and leave the viewer cleared ones of
    // the same size for new changes.
    mask.swap(viewer.dirty);
    std::vector<TileBox> boxes(viewer.dirty_boxes.size());
    boxes.swap(viewer.dirty_boxes);
    send_frame(sid, viewer, frame, viewer.control.quality, std::move(mask), now, boxes);
    return;
  }
  // With no dirty tiles, refinement waits for room and for more than 350 ms without a change;
  // exactly 350 ms is still too soon.
  if (held_back || now - viewer.last_change <= kStillScreenDelay) {
    viewer.control.decide(now);
    return;
  }
  // A still screen: re-send what went out below the refinement quality, a
  // bounded number of tiles per frame, each only as far as it needs it.
  std::vector<std::uint8_t> mask(viewer.unrefined.size(), 0);
  std::size_t marked = 0;
  // Tiles are taken in index order, so the top rows are refined first and the rest on later
  // frames.
  for (std::size_t i = 0; i < mask.size() && marked < kRefineTilesPerFrame; ++i) {
    if (!viewer.unrefined[i].empty()) {
      mask[i] = 1;
      ++marked;
    }
  }
  if (marked == 0) {
    viewer.control.decide(now);
    return;
  }
  // A copy: send_frame clears viewer.unrefined for the tiles it re-sends, and cut_pieces still
  // needs those boxes to narrow the pieces.
  const std::vector<TileBox> boxes = viewer.unrefined;
  send_frame(sid, viewer, frame, kRefineQuality, std::move(mask), now, boxes);
}

void VideoStreamer::send_frame(std::uint32_t sid, ViewerStream& viewer, const CapturedFrame& frame,
                               std::uint8_t quality, std::vector<std::uint8_t> mask,
                               lw::Clock::Instant now, std::span<const TileBox> boxes) {
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (!mask[i]) continue;
    const TileBox sent = boxes.empty() || boxes[i].empty() ? kWholeTile : boxes[i];
    TileBox& low = viewer.unrefined[i];
    // Below the refinement quality the sent area joins the tile's unrefined box; at or above it
    // the box is cleared only if the sent area covers it, so unrefined {0, 0, 64, 64} with {0, 0,
    // 32, 32} sent stays as it was.
    if (quality < kRefineQuality) {
      low = unite(low, sent);
    } else if (unite(low, sent) == sent) {
      low = TileBox{};  // all of what was below the refinement quality is sent again
    }
  }
  std::uint32_t seq = ++viewer.seq;  // wraps at 2^32
  std::vector<Piece> pieces = cut_pieces(grid_, mask, boxes);
  std::span<const EncodedPiece> encoded = encoder_.encode_jpeg_parallel(pieces, frame, quality);

  std::vector<lw::protocol::FrameTile> tiles;
  tiles.reserve(encoded.size());
  std::uint64_t jpeg_bytes = 0;
  for (const EncodedPiece& e : encoded) {
    tiles.push_back({static_cast<std::uint16_t>(e.x), static_cast<std::uint16_t>(e.y),
                     static_cast<std::uint16_t>(e.w), static_cast<std::uint16_t>(e.h), e.jpeg});
    jpeg_bytes += e.jpeg.size();
  }
  // Room for the sid prefix, which the server session writes.
  lw::PooledBuffer bytes = frame_buffers_->take();
  // The uint16 casts hold because fits_in_a_frame limited width and height to 0xFFFF.
  lw::protocol::encode_binary_frame_into(bytes.bytes(), true, 0, seq, static_cast<std::uint16_t>(frame.width),
                                         static_cast<std::uint16_t>(frame.height), tiles);
  const auto encoded_at = clock_.now();
  const std::size_t frame_bytes = bytes.size();
  if (!outgoing_.send_frame(OutgoingItem::frame_for(sid, std::move(bytes), seq))) {
    // Dropped: its tiles leave with a later frame, which takes its number.
    for (std::size_t i = 0; i < mask.size(); ++i) {
      if (!mask[i]) continue;
      const TileBox sent = boxes.empty() || boxes[i].empty() ? kWholeTile : boxes[i];
      viewer.dirty[i] = 1;
      viewer.dirty_boxes[i] = unite(viewer.dirty_boxes[i], sent);
      // Unrefined is marked too, since a send at the refinement quality may already have cleared
      // it above.
      viewer.unrefined[i] = unite(viewer.unrefined[i], sent);
    }
    // Taking the number back leaves no gap in the sequence the viewer sees.
    --viewer.seq;
    viewer.control.decide(now);
    return;
  }

  // The trace line is built only when trace logging is on; a pass without a seen change writes 0
  // for that stage.
  if (log_->should_log(spdlog::level::trace)) {
    const auto queued_at = clock_.now();
    auto ms = [&](lw::Clock::Instant t) { return wall_ms(t, clock_); };
    log_->trace("frame sid={} seq={} pieces={} bytes={} change={:.3f} capture={:.3f} captured={:.3f} "
                "compared={:.3f} encoded={:.3f} queued={:.3f} fresh={}",
                sid, seq, encoded.size(), frame_bytes, pass_.change_seen ? ms(*pass_.change_seen) : 0.0,
                ms(pass_.start), ms(pass_.captured), ms(pass_.compared), ms(encoded_at), ms(queued_at),
                pass_.fresh ? 1 : 0);
  }
  // The sent time is what the lost-ack time-out in serve and next_service measures from.
  viewer.in_flight.push_back({seq, now});
  viewer.bytes += jpeg_bytes;
  ++viewer.frames;
  viewer.control.decide(now);
  maybe_send_stats(sid, viewer, now);
}

void VideoStreamer::maybe_send_stats(std::uint32_t sid, ViewerStream& viewer, lw::Clock::Instant now) {
  float secs = seconds_between(viewer.last_stats, now);
  // Counters keep running until two seconds have passed, so the rates cover the whole span since
  // the last report.
  if (secs < kStatsPeriodSecs) return;
  send_host_event(outgoing_, sid, stream_stats(viewer.frames, viewer.bytes, secs, viewer.control.quality));
  viewer.frames = 0;
  viewer.bytes = 0;
  viewer.last_stats = now;
}

}  // namespace lw::screen
