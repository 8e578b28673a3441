// Polls a condition for tests that wait on another thread or process.
#pragma once

#include <chrono>
#include <thread>

namespace lw::test {

// How long a test waits for what should come soon. Only a failing test waits
// it out, so it is generous: a machine whose every core is busy (a build
// beside the suite, a -O0 program started under load) still gets there.
inline constexpr std::chrono::seconds kPatience{30};

// Waits until `done` holds; false when it did not within `timeout`.
template <class F>
bool wait_for(F done, std::chrono::milliseconds timeout = kPatience) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace lw::test
