// The OS's view of the display monitors and a way to grab one monitor's picture.
// One object is used by one thread (the video thread); it reconnects by itself
// when its display connection is lost.
#pragma once

#include <cstdint>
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

// Where a captured picture lies on the desktop, and what changed in it.
struct PictureRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The parts that may differ from the previous picture this object gave for
  // the same rectangle: nullopt when it cannot tell (compare all of it). An
  // empty list means nothing changed, and then `rgba` was not touched.
  std::optional<std::vector<PictureArea>> changed;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  // The monitors in the order the system enumerates them.
  virtual Result<std::vector<DisplayMonitor>> monitors() = 0;

  // Grabs the monitor's rectangle as RGBA rows of width x 4 bytes, no gaps
  // (alpha 255), and says where the picture lies: a monitor partly off the
  // screen gives its visible part. `rgba` is resized to fit; its capacity is
  // reused. Fails with "the monitor layout changed" when the system's monitors
  // changed since they were last listed: the rectangle may be stale.
  virtual Result<PictureRect> capture(const DisplayMonitor& monitor, std::vector<std::uint8_t>& rgba) = 0;

  // The caller no longer holds the last picture: the next capture is whole.
  virtual void forget_previous() {}
};

// The desktop's capture facility. `display` names the display to use; empty
// means the session's own display. Connecting happens on first use, so this
// never fails: a missing display shows up as errors of the operations.
std::unique_ptr<ScreenCapture> make_screen_capture(std::string display = {});

}  // namespace lw::platform
