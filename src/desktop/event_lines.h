// The lines the host's events print, a few a second at most: events are what
// a server and its viewers cause, and a burst of them (a server that sends
// thousands of incoming) would bury the terminal. Lines past the allowance are
// left out and counted, and a line says how many a moment later.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lw::desktop {

// Lines said at once after a quiet time, and lines a second after that.
inline constexpr std::size_t kEventLinesAtOnce = 20;
inline constexpr std::size_t kEventLinesPerSecond = 5;

class EventLines {
 public:
  using Say = std::function<void(const std::string&)>;
  // Used on the loop of `ex` only; destroyed once that loop has stopped.
  EventLines(boost::asio::any_io_executor ex, Say say);
  EventLines(const EventLines&) = delete;
  EventLines& operator=(const EventLines&) = delete;

  // The lines of one event, each said while the allowance has room.
  void say(const std::vector<std::string>& lines);
  // Says how many lines were left out since it last did, if any.
  void flush();

 private:
  using Clock = std::chrono::steady_clock;
  bool take(Clock::time_point now);

  Say say_;
  double room_ = kEventLinesAtOnce;
  Clock::time_point filled_ = Clock::now();
  std::size_t left_out_ = 0;
  bool telling_ = false;  // the timer waits to say how many were left out
  boost::asio::steady_timer timer_;
};

}  // namespace lw::desktop
