#include "desktop/event_lines.h"

#include <algorithm>

namespace lw::desktop {

EventLines::EventLines(boost::asio::any_io_executor ex, Say say) : say_(std::move(say)), timer_(std::move(ex)) {}

bool EventLines::take(Clock::time_point now) {
  const std::chrono::duration<double> since = now - filled_;
  filled_ = now;
  room_ = std::min<double>(kEventLinesAtOnce, room_ + since.count() * kEventLinesPerSecond);
  if (room_ < 1) return false;
  room_ -= 1;
  return true;
}

void EventLines::say(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (take(Clock::now())) {
      say_(line);
      continue;
    }
    ++left_out_;
    if (telling_) continue;
    telling_ = true;
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;  // the loop stops: the last count is said by flush()
      telling_ = false;
      flush();
    });
  }
}

void EventLines::flush() {
  if (left_out_ == 0) return;
  say_("Status: (" + std::to_string(left_out_) + (left_out_ == 1 ? " more line" : " more lines") + " left out)");
  left_out_ = 0;
}

}  // namespace lw::desktop
