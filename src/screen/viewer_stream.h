// What the video thread keeps per admitted viewer.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "core/clock.h"
#include "screen/quality_control.h"
#include "screen/tiles.h"

namespace lw::screen {

struct InFlightFrame {
  std::uint32_t seq = 0;
  lw::Clock::Instant sent;
};

struct ViewerStream {
  // Tiles changed since they were last sent to this viewer (0 or 1).
  std::vector<std::uint8_t> dirty;
  // Per tile, the pixels changed since it was last sent (whole after a reset).
  std::vector<TileBox> dirty_boxes;
  // Per tile, the part this viewer holds below the refinement quality (the
  // whole tile until it was first sent at that quality).
  std::vector<TileBox> unrefined;
  // Frames sent and not yet acknowledged, oldest first.
  std::deque<InFlightFrame> in_flight;
  QualityControl control;
  lw::Clock::Instant last_change;
  lw::Clock::Instant last_stats;
  // JPEG bytes and frames sent since the last stats report.
  std::uint64_t bytes = 0;
  std::uint32_t frames = 0;
  // Sequence number of the last frame sent; the first frame carries 1.
  std::uint32_t seq = 0;

  ViewerStream(std::size_t tile_count, lw::Clock::Instant now)
      : control(now), last_change(now), last_stats(now) {
    reset_tiles(tile_count);
  }

  // Every tile dirty and never sent: the next frame is complete.
  void reset_tiles(std::size_t tile_count) {
    dirty.assign(tile_count, 1);
    dirty_boxes.assign(tile_count, kWholeTile);
    unrefined.assign(tile_count, kWholeTile);
  }

  // Drops the acknowledged frame and every older one (sequence numbers wrap);
  // the acknowledged frame's round trip updates the estimate.
  void acknowledge(std::uint32_t ack, lw::Clock::Instant now);
};

}  // namespace lw::screen
