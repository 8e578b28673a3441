// The work of the video thread, one pass at a time: apply commands, capture the
// selected monitor, find the changed tiles and send every viewer what it has
// not seen yet, under its own flow and quality control. The thread loop
// (video_thread.h) adds the waiting and the pacing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <spdlog/logger.h>

#include "core/buffer_pool.h"
#include "core/clock.h"
#include "protocol/messages.h"
#include "screen/jpeg_encoder.h"
#include "screen/monitor_geometry.h"
#include "screen/outgoing.h"
#include "screen/screen_source.h"
#include "screen/tiles.h"
#include "screen/video_command.h"
#include "screen/viewer_stream.h"
#include "screen/work_pool.h"

namespace lw::screen {

// At most one capture this often (about 30 frames a second).
inline constexpr std::chrono::milliseconds kFrameInterval{33};
// Frames beyond this many unacknowledged ones are held back.
inline constexpr std::size_t kMaxFramesInFlight = 2;
// Quality of the re-send of a still screen (always full chroma).
inline constexpr std::uint8_t kRefineQuality = kFullChromaQuality;
// Tiles re-sent per refinement frame.
inline constexpr std::size_t kRefineTilesPerFrame = 96;
// Frame buffers kept for reuse once the socket has sent them: the frames that
// can wait in the queue or on the socket at one time in a steady stream.
inline constexpr std::size_t kFrameBuffersKept = 4;

// The stats event of one period: fps and kbps over `secs` seconds (f32), kbps
// saturating into u32 (negative or not a number gives 0).
lw::protocol::host_event::Stats stream_stats(std::uint32_t frames, std::uint64_t jpeg_bytes, float secs,
                                             std::uint8_t quality);

// Queues to_viewer{sid, event} as a text item; a closed queue drops it.
void send_host_event(const OutgoingSender& outgoing, std::uint32_t sid, lw::protocol::HostEvent event);

class VideoStreamer {
 public:
  VideoStreamer(std::unique_ptr<ScreenSource> source, OutgoingSender outgoing,
                SharedMonitorGeometry geometry, const lw::Clock& clock);

  // Publishes the first listed monitor's size before any capture.
  void publish_initial_size();

  void apply(const VideoCommand& command);
  bool has_viewers() const { return !viewers_.empty(); }
  // False once the outgoing queue's receiving side is gone.
  bool outgoing_open() const { return outgoing_.receiver_alive(); }
  // With no viewer nothing is kept between passes, not even storage to reuse.
  void drop_previous_capture() {
    forget_previous_capture();
    spare_ = ReusedPixels();  // clearing would keep the capacity
    frame_buffers_->release_free();
  }

  // One capture and one round of sending; false when the capture failed (the
  // error is logged and viewers keep their state). `change_seen`: when the
  // change that called for this capture was learnt of, for the trace.
  bool capture_and_serve(std::optional<lw::Clock::Instant> change_seen = std::nullopt);

  // Whether a picture is held that viewers can be served from again.
  bool has_picture() const { return previous_ != nullptr; }

  // Serves every viewer again from the last picture, for what needs no new
  // capture: tiles held back until an acknowledgement came, the refinement of
  // a still screen, lost acknowledgements and quality decisions. Only with a
  // picture.
  void serve_again();

  // The earliest instant from `now` on at which serve_again may send or
  // decide something (`now` itself when something can go at once); nullopt
  // when only a change or a command can bring work. Refinement and retries
  // wait a frame interval after the last pass.
  std::optional<lw::Clock::Instant> next_service(lw::Clock::Instant now) const;

  ScreenSource& source() { return *source_; }

  // For tests and diagnostics.
  const ViewerStream* viewer(std::uint32_t sid) const;
  std::uint32_t selected_monitor() const { return selected_monitor_; }
  const TileGrid& grid() const { return grid_; }

 private:
  void adopt_frame_geometry(const CapturedFrame& frame);
  // Drops the previous picture, and tells the source so.
  void forget_previous_capture();
  void serve(std::uint32_t sid, ViewerStream& viewer, const CapturedFrame& frame);
  void send_frame(std::uint32_t sid, ViewerStream& viewer, const CapturedFrame& frame,
                  std::uint8_t quality, std::vector<std::uint8_t> mask, lw::Clock::Instant now,
                  std::span<const TileBox> boxes = {});
  void maybe_send_stats(std::uint32_t sid, ViewerStream& viewer, lw::Clock::Instant now);
  std::optional<lw::Clock::Instant> next_service(const ViewerStream& viewer, lw::Clock::Instant now) const;

  std::unique_ptr<ScreenSource> source_;
  OutgoingSender outgoing_;
  SharedMonitorGeometry geometry_;
  const lw::Clock& clock_;
  std::shared_ptr<spdlog::logger> log_;
  WorkPool pool_{WorkPool::default_threads()};
  JpegEncoder encoder_{&pool_};
  // When the last pass (capture or serving again) began.
  lw::Clock::Instant last_pass_;

  // The stages of the capture whose picture is being served, for the trace
  // of the frames made from it: the current pass's, or the one that made the
  // previous picture when serving again.
  struct PassTimes {
    std::optional<lw::Clock::Instant> change_seen;
    lw::Clock::Instant start;
    lw::Clock::Instant captured;
    lw::Clock::Instant compared;
    bool fresh = false;  // false: serving again from an earlier capture
  };
  PassTimes pass_;
  PassTimes previous_pass_;

  std::unordered_map<std::uint32_t, ViewerStream> viewers_;
  std::uint32_t selected_monitor_ = 0;
  TileGrid grid_;
  std::unique_ptr<CapturedFrame> previous_;
  // An older frame, handed back to the source to fill again.
  ReusedPixels spare_;
  // Where each frame's bytes are written; a frame's buffer comes back here
  // once it has been sent.
  std::shared_ptr<lw::BufferPool> frame_buffers_ = lw::BufferPool::make(kFrameBuffersKept);
};

}  // namespace lw::screen
