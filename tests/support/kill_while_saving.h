// Kills a program that saves a file in a loop (tests/support/save_loop.cpp) at
// random moments, round after round, and lets the test look at the folder
// after each kill.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "support/process.h"

namespace lw::test {

// The files in `dir` whose names start with `prefix`.
inline int count_named(const std::filesystem::path& dir, const std::string& prefix) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) ++n;
  return n;
}

// Runs `program what dir` and kills it with SIGKILL at a random moment once it
// is saving, for about two seconds and at least 20 rounds however slow the
// machine (at most 400 rounds, or a minute); `after_kill` runs after each.
// Returns the number of rounds.
inline int kill_while_saving(const std::string& program, const std::string& what, const std::filesystem::path& dir,
                             const std::function<void()>& after_kill) {
  std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> delay_us(0, 3000);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(2);
  const auto ceiling = start + std::chrono::minutes(1);
  int rounds = 0;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (rounds >= 400 || now >= ceiling || (rounds >= 20 && now >= end)) break;
    Process saver(program, {what, dir.string()});
    if (saver.wait_out(std::regex("saving")).empty()) {
      ADD_FAILURE() << "the saver did not start: " << saver.err_text();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));  // the random moment
    saver.signal(SIGKILL);
    saver.wait_exit();
    ++rounds;
    after_kill();
  }
  return rounds;
}

}  // namespace lw::test
