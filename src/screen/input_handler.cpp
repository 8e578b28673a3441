#include "screen/input_handler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "core/log.h"
#include "protocol/codec.h"
#include "screen/key_map.h"
#include "screen/stage_stamps.h"

namespace lw::screen {

namespace {

namespace vi = protocol::viewer_input;

auto input_log() { return lw::logger("ostrane_host::input"); }

void log_failure(const Result<void>& r) {
  if (!r) input_log()->debug("input error: {}", r.error());
}

Result<void> no_injector() { return fail("input injection is not available on this desktop"); }

// Rounds half away from zero and saturates to i32; not-a-number gives 0.
std::int32_t round_to_i32(float v) {
  if (std::isnan(v)) return 0;
  float r = std::round(v);
  if (r >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (r < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::int32_t clamp_to_frame(std::int32_t v, std::uint32_t extent) {
  if (v < 0) return 0;
  std::int64_t last = extent == 0 ? 0 : static_cast<std::int64_t>(extent) - 1;
  return static_cast<std::int32_t>(std::min<std::int64_t>(v, last));
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  std::int64_t sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}

std::int32_t bounded_notches(std::int32_t n) { return std::clamp(n, -kMaxWheelNotches, kMaxWheelNotches); }

}  // namespace

DesktopPoint frame_to_desktop(std::int32_t x, std::int32_t y, const MonitorGeometry& geometry) {
  // Three separate reads: the video thread may publish between them.
  DesktopOrigin origin = geometry.origin();
  FrameSize size = geometry.frame_size();
  float scale = geometry.scale();

  float s = (scale > 0.0f) ? scale : 1.0f;  // also when scale is not a number
  float fx = static_cast<float>(clamp_to_frame(x, size.width)) / s;
  float fy = static_cast<float>(clamp_to_frame(y, size.height)) / s;
  return {saturating_add(origin.x, round_to_i32(fx)), saturating_add(origin.y, round_to_i32(fy))};
}

platform::PointerButton pointer_button_for(std::uint8_t button) {
  switch (button) {
    case 1: return platform::PointerButton::Middle;
    case 2: return platform::PointerButton::Right;
    case 3: return platform::PointerButton::Back;
    case 4: return platform::PointerButton::Forward;
    default: return platform::PointerButton::Left;
  }
}

InputHandler::InputHandler(InputBackends backends, SharedMonitorGeometry geometry, OutgoingSender outgoing,
                           SharedActiveSids active_sids, const Clock& clock,
                           std::chrono::milliseconds clipboard_answer_wait)
    : backends_(std::move(backends)),
      geometry_(std::move(geometry)),
      outgoing_(std::move(outgoing)),
      active_sids_(std::move(active_sids)),
      clock_(clock),
      log_(input_log()),
      last_poll_(clock.now()) {
  // The text present at start is never sent unless it changes.
  if (backends_.clipboard) {
    clipboard_ = std::make_unique<ClipboardWorker>(std::move(backends_.clipboard), clipboard_answer_wait);
    take_clipboard_answer(clipboard_->read(), {});
  }
}

// Returns the text to send, if the answer is a change worth sending.
std::optional<std::string> InputHandler::take_clipboard_answer(std::optional<Result<std::string>> answer,
                                                               const std::set<std::uint32_t>& sids) {
  if (!answer) return std::nullopt;
  bool first = std::exchange(first_read_pending_, false);
  if (!*answer) return std::nullopt;
  std::string text = std::move(*answer).value();
  if (first) {
    last_clipboard_ = std::move(text);
    return std::nullopt;
  }
  if (sids.empty()) return std::nullopt;
  if (last_clipboard_ && *last_clipboard_ == text) return std::nullopt;
  // Left unrecorded, so the same text is looked at again next time.
  if (text.size() >= kClipboardSizeLimit) return std::nullopt;
  last_clipboard_ = text;
  return text;
}

InputHandler::~InputHandler() { release_all(); }

void InputHandler::apply(const InputCommand& command) {
  if (const auto* input = std::get_if<input_command::Input>(&command)) {
    // The session only routes admitted viewers' input; one that has left since
    // (or was never admitted) drives nothing.
    if (!active_sids_->contains(input->sid)) {
      input_log()->debug("input of viewer {} dropped: not admitted", input->sid);
      return;
    }
    // The first stage of a change a viewer causes, for a benchmark's trace.
    const bool trace = log_->should_log(spdlog::level::trace);
    const double received = trace ? wall_ms_now() : 0.0;
    apply_input(input->msg);
    if (trace) {
      log_->trace("input sid={} {} received={:.3f} injected={:.3f}", input->sid, protocol::tag_of(input->msg),
                 received, wall_ms_now());
    }
  } else {
    // Whichever viewer left, nothing may stay held down on the host.
    release_all();
  }
}

void InputHandler::apply_input(const protocol::ViewerInput& msg) {
  auto* injector = backends_.injector.get();
  auto run = [&](auto&& op) { log_failure(injector ? op(*injector) : no_injector()); };

  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, vi::MouseMove>) {
          DesktopPoint p = frame_to_desktop(m.x, m.y, *geometry_);
          run([&](platform::InputInjector& in) { return in.move_pointer(p.x, p.y); });
        } else if constexpr (std::is_same_v<M, vi::MouseButton>) {
          if (m.down) {
            pressed_buttons_.insert(m.button);
          } else {
            pressed_buttons_.erase(m.button);
          }
          run([&](platform::InputInjector& in) { return in.button(pointer_button_for(m.button), m.down); });
        } else if constexpr (std::is_same_v<M, vi::Wheel>) {
          if (m.dy != 0) run([&](platform::InputInjector& in) { return in.scroll_vertical(bounded_notches(m.dy)); });
          if (m.dx != 0) {
            run([&](platform::InputInjector& in) { return in.scroll_horizontal(bounded_notches(m.dx)); });
          }
        } else if constexpr (std::is_same_v<M, vi::Key>) {
          auto vk = map_key_code(m.code);
          if (!vk) {
            input_log()->debug("unmapped key {} / {}", m.code, m.key);
            return;
          }
          if (m.down) {
            pressed_keys_.insert(m.code);
          } else {
            pressed_keys_.erase(m.code);
          }
          run([&](platform::InputInjector& in) { return in.key(*vk, m.down); });
        } else if constexpr (std::is_same_v<M, vi::Text>) {
          run([&](platform::InputInjector& in) { return in.type_text(m.text); });
        } else if constexpr (std::is_same_v<M, vi::Clipboard>) {
          if (clipboard_) clipboard_->write(m.text);
          // Whether or not the write worked, the viewer's own text is not echoed back.
          // It is also what the clipboard holds from now on: a first read still
          // under way is thrown away, and the next answer is news, not a baseline.
          last_clipboard_ = m.text;
          first_read_pending_ = false;
        } else if constexpr (std::is_same_v<M, vi::SpecialKey>) {
          press_special_key(m.name);
        }
        // ack, refresh, select_monitor and the host options never reach this thread.
      },
      msg);
}

void InputHandler::press_special_key(const std::string& name) {
  auto codes = special_key_codes(name);
  if (codes.empty()) return;
  auto* injector = backends_.injector.get();
  if (!injector) {
    log_failure(no_injector());
    return;
  }
  // The first failure ends the combination: nothing more is pressed or released.
  for (auto code : codes) {
    auto r = injector->key(*map_key_code(code), true);
    if (!r) return log_failure(r);
  }
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    auto r = injector->key(*map_key_code(*it), false);
    if (!r) return log_failure(r);
  }
}

void InputHandler::release_all() {
  if (auto* injector = backends_.injector.get()) {
    for (const auto& code : pressed_keys_) {
      if (auto vk = map_key_code(code)) (void)injector->key(*vk, false);
    }
    for (auto button : pressed_buttons_) (void)injector->button(pointer_button_for(button), false);
  }
  pressed_keys_.clear();
  pressed_buttons_.clear();
}

void InputHandler::poll_clipboard_if_due() {
  if (!clipboard_) return;
  auto now = clock_.now();
  bool due = now - last_poll_ > kClipboardPollInterval;
  auto sids = active_sids_->snapshot();
  std::optional<Result<std::string>> answer;
  if (due) {
    last_poll_ = now;
    // Nobody watches: the clipboard is not read (an answer under way is still taken).
    if (!sids.empty() || first_read_pending_) answer = clipboard_->read();
  }
  auto text = take_clipboard_answer(std::move(answer), sids);
  if (!text) return;
  for (auto sid : sids) {
    // A closed queue (no server connection) makes the event vanish.
    (void)outgoing_.send(OutgoingItem::event_for(sid, protocol::host_event::Clipboard{*text}));
  }
}

}  // namespace lw::screen
