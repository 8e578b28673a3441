// Polls a condition for tests that wait on another thread or process.
#pragma once

#include <chrono>
#include <thread>

namespace lw::test {

// Waits until `done` holds; false when it did not within `timeout`.
template <class F>
bool wait_for(F done, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace lw::test
