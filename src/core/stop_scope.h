// The stop token of the work running on this thread. Work done for someone who
// may give up (a page command, a subscription's owner) runs inside a StopScope;
// the blocking waits it makes further down (HTTP requests, waiting for a
// signalling answer) end early once that stop is requested, without every
// function on the way passing the token along.
#pragma once

#include <stop_token>
#include <utility>

namespace lw {

namespace detail {
inline thread_local std::stop_token current_stop;
}  // namespace detail

class StopScope {
 public:
  explicit StopScope(std::stop_token token) : previous_(std::exchange(detail::current_stop, std::move(token))) {}
  ~StopScope() { detail::current_stop = std::move(previous_); }
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::stop_token previous_;
};

// The innermost scope's token on this thread; one that never stops outside any.
inline std::stop_token current_stop_token() { return detail::current_stop; }

}  // namespace lw
