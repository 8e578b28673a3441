// The OS's view of the display monitors and a way to grab one monitor's picture.
// One object is used by one thread (the video thread); it reconnects by itself
// when its display connection is lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace lw::platform {

struct DisplayMonitor {
  // Identifies the monitor within one listing (for names of last resort).
  std::uint64_t id = 0;
  // The friendly name the monitor reports about itself, else the system's name
  // for its output; empty when neither could be read.
  std::string name;
  bool primary = false;
  // Desktop rectangle of the current mode, in physical pixels.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A rectangle of a captured picture, in its pixels.
struct PictureArea {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureArea&) const = default;
};

// How a wait for the screen ended.
enum class ScreenWait {
  Changed,  // something was drawn since the last capture (or the display needs a capture to recover)
  Woken,    // the waker was called
  TimedOut,
};

// Storage for a picture, and which of the capturing object's pictures it holds.
struct PictureBuffer {
  std::vector<std::uint8_t> rgba;
  // The number the object gave the picture in `rgba`; 0 when it holds none of
  // its pictures (or one it can no longer bring up to date).
  std::uint64_t picture = 0;
};

// Where a captured picture lies on the desktop, and what changed in it.
struct PictureRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The parts that may differ from the latest picture this object gave before
  // for the same rectangle: nullopt when it cannot tell (compare all of it). An
  // empty list means nothing changed, and then the buffer was not touched.
  std::optional<std::vector<PictureArea>> changed;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  // The monitors in the order the system enumerates them.
  virtual Result<std::vector<DisplayMonitor>> monitors() = 0;

  // Grabs the monitor's rectangle into the buffer as RGBA rows of width x 4
  // bytes, no gaps (alpha 255), numbers the picture, and says where it lies: a
  // monitor partly off the screen gives its visible part. The buffer is resized
  // to fit; its capacity is reused. When it holds one of this object's recent
  // pictures (handed back unchanged), only what was drawn since may be grabbed
  // into it. Fails with "the monitor layout changed" when the system's monitors
  // changed since they were last listed: the rectangle may be stale.
  virtual Result<PictureRect> capture(const DisplayMonitor& monitor, PictureBuffer& buffer) = 0;

  // The caller no longer holds the pictures it was given: the next capture is
  // whole.
  virtual void forget_previous() {}

  // Whether this object learns of drawing as it happens (known once it has
  // captured): then `wait` tells when there is something new to capture, and a
  // screen nobody draws on needs no captures at all.
  virtual bool watches_changes() const { return false; }

  // Only for an object that watches changes: blocks until something was drawn
  // since the last capture (when `changes` is true), the waker was called, or
  // `timeout` passed.
  virtual ScreenWait wait(std::chrono::nanoseconds, bool) { return ScreenWait::TimedOut; }

  // Ends the current or the next `wait` early. Callable from any thread, also
  // after this object is gone.
  virtual std::function<void()> waker() { return [] {}; }
};

// The desktop's capture facility. `display` names the display to use; empty
// means the session's own display. Connecting happens on first use, so this
// never fails: a missing display shows up as errors of the operations.
std::unique_ptr<ScreenCapture> make_screen_capture(std::string display = {});

}  // namespace lw::platform
