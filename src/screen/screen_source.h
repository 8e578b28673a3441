// Where the streamed pictures come from: the PC's real monitors or a synthetic
// test pattern. A source is made and used on the video thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/result.h"
#include "protocol/messages.h"
#include "screen/tiles.h"

namespace lw::screen {

// One captured picture: RGBA, rows top to bottom of exactly width x 4 bytes.
struct CapturedFrame {
  std::vector<std::uint8_t> pixels;
  std::size_t width = 0;
  std::size_t height = 0;
  // Desktop position of the top-left pixel.
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  // Frame pixels per screen pixel.
  float scale = 1.0f;
  // Where the picture may differ from the source's previous one: nullopt when
  // the source cannot tell. An empty list means nothing changed, and then
  // `pixels` holds no new picture (the previous one still stands).
  std::optional<std::vector<PixelArea>> changed;
  // The source's number for the picture in `pixels`; 0 when not numbered.
  std::uint64_t picture = 0;
};

// Storage of an earlier frame handed back to the source to fill again, and the
// source's number of the picture it holds (0: none of its pictures). A source
// may bring a recent picture up to date instead of capturing all of it, so
// the pixels must come back as the source gave them.
struct ReusedPixels {
  std::vector<std::uint8_t> pixels;
  std::uint64_t picture = 0;

  ReusedPixels() = default;
  ReusedPixels(std::vector<std::uint8_t> storage, std::uint64_t number = 0)  // NOLINT: implicit on purpose
      : pixels(std::move(storage)), picture(number) {}
};

// How a wait for the screen ended.
enum class ScreenWait {
  Changed,  // something was drawn since the last capture
  Woken,    // the waker was called
  TimedOut,
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;

  // The monitors in display order (the primary first when there is one).
  // Never fails: a machine without monitors gives an empty list.
  virtual std::vector<lw::protocol::MonitorInfo> monitors() = 0;

  // The monitor at `index` of the display order; an index past the end means
  // the first monitor. `reuse` is storage from an earlier frame that the source
  // may fill instead of allocating (it may be empty).
  virtual Result<CapturedFrame> capture(std::uint32_t index, ReusedPixels reuse) = 0;

  // The caller no longer holds the pictures it was given: the next capture is
  // whole.
  virtual void forget_previous() {}

  // Whether there is a picture to be had now; the error says why not (no
  // display to connect to, one without monitors).
  virtual Result<void> can_capture() { return {}; }

  // Whether the source learns of changes as they are drawn (known once it has
  // captured). Then `wait` says when there is something new to capture; other
  // sources are captured at the frame rate.
  virtual bool watches_changes() const { return false; }

  // Only for a source that watches changes: blocks until something was drawn
  // since the last capture (when `changes` is true), the waker was called, or
  // `timeout` passed.
  virtual ScreenWait wait(std::chrono::nanoseconds, bool) { return ScreenWait::TimedOut; }

  // Ends the current or the next `wait` early. Callable from any thread, also
  // after the source is gone.
  virtual std::function<void()> waker() { return [] {}; }
};

// Makes a new source each time it is called; carries no state, so it can be
// made on one thread and called on another.
using ScreenSourceMaker = std::function<std::unique_ptr<ScreenSource>()>;

// Reads OSTRANE_TEST_PATTERN once: exactly "1" gives the test pattern, anything
// else (or nothing) the real screens of the session's display.
ScreenSourceMaker screen_source_factory();

}  // namespace lw::screen
