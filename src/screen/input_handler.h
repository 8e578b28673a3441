// What the input thread does with each command, and its clipboard watch. Kept
// apart from the thread so every decision can be driven step by step.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/clock.h"
#include "core/log.h"
#include "screen/active_sids.h"
#include "screen/clipboard_worker.h"
#include "screen/input_backends.h"
#include "screen/input_command.h"
#include "screen/monitor_geometry.h"
#include "screen/outgoing.h"

namespace lw::screen {

// Host clipboard texts this long or longer are not sent to viewers.
inline constexpr std::size_t kClipboardSizeLimit = 1'048'576;
// The clipboard is examined when more than this has passed since the last look.
inline constexpr std::chrono::milliseconds kClipboardPollInterval{800};
// Wheel notches applied per message and direction; a viewer's count beyond it
// is cut so one message cannot keep the thread scrolling for minutes.
inline constexpr std::int32_t kMaxWheelNotches = 100;

// Desktop position of a pointer position in frame pixels, by the streamed
// monitor's geometry (positions outside the frame are clamped to its edge).
struct DesktopPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const DesktopPoint&) const = default;
};
DesktopPoint frame_to_desktop(std::int32_t x, std::int32_t y, const MonitorGeometry& geometry);

platform::PointerButton pointer_button_for(std::uint8_t button);

class InputHandler {
 public:
  // `clipboard_answer_wait`: see ClipboardWorker.
  InputHandler(InputBackends backends, SharedMonitorGeometry geometry, OutgoingSender outgoing,
               SharedActiveSids active_sids, const Clock& clock,
               std::chrono::milliseconds clipboard_answer_wait = kClipboardAnswerWait);
  ~InputHandler();
  InputHandler(const InputHandler&) = delete;
  InputHandler& operator=(const InputHandler&) = delete;

  void apply(const InputCommand& command);
  // Sends the host clipboard's text to every admitted viewer when it changed,
  // looking at most once per poll interval; a read the clipboard's owner has
  // not answered yet is taken up at a later call.
  void poll_clipboard_if_due();

  const std::set<std::string>& pressed_keys() const { return pressed_keys_; }
  const std::set<std::uint8_t>& pressed_buttons() const { return pressed_buttons_; }

 private:
  void apply_input(const protocol::ViewerInput& msg);
  void release_all();
  void press_special_key(const std::string& name);
  std::optional<std::string> take_clipboard_answer(std::optional<Result<std::string>> answer,
                                                   const std::set<std::uint32_t>& sids);

  InputBackends backends_;
  SharedMonitorGeometry geometry_;
  OutgoingSender outgoing_;
  SharedActiveSids active_sids_;
  const Clock& clock_;
  std::shared_ptr<spdlog::logger> log_;

  std::set<std::string> pressed_keys_;
  std::set<std::uint8_t> pressed_buttons_;
  std::unique_ptr<ClipboardWorker> clipboard_;  // none when the desktop has no clipboard
  std::optional<std::string> last_clipboard_;
  // The first answer only tells what was there at start.
  bool first_read_pending_ = true;
  Clock::Instant last_poll_;
};

}  // namespace lw::screen
