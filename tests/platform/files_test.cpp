#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTempFile) {
  lw::test::TempDir dir;
  auto target = dir.path() / "host.json";
  ASSERT_TRUE(lw::platform::write_file_atomic(target, "old", 0600));
  ASSERT_TRUE(lw::platform::write_file_atomic(target, "new contents", 0600));
  EXPECT_EQ(*lw::platform::read_file(target), "new contents");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Files, FailedWriteKeepsTheOldFile) {
  lw::test::TempDir dir;
  auto target = dir.path() / "sub" / "file";
  EXPECT_FALSE(lw::platform::write_file_atomic(target, "x"));  // folder missing
  ASSERT_TRUE(lw::platform::create_dirs(dir.path() / "sub", 0700));
  ASSERT_TRUE(lw::platform::write_file_atomic(target, "kept"));
  // A folder in the way of the rename: the write fails, the old bytes stay.
  ASSERT_TRUE(lw::platform::create_dirs(dir.path() / "sub" / "blocked", 0700));
  EXPECT_FALSE(lw::platform::write_file_atomic(dir.path() / "sub" / "blocked", "y"));
  EXPECT_EQ(*lw::platform::read_file(target), "kept");
}

// Two writers of one file (two threads here, or two processes) share its temp
// file's name: they take turns, every write succeeds and a reader only ever
// sees one writer's whole text.
TEST(Files, WritersOfOneFileTakeTurns) {
  lw::test::TempDir dir;
  const auto target = dir.path() / "hosts.json";
  std::vector<std::string> texts;
  for (int i = 0; i < 4; ++i) texts.push_back(std::string(20000 * (i + 1), static_cast<char>('a' + i)));
  ASSERT_TRUE(lw::platform::write_file_atomic(target, texts[0]));
  std::atomic<int> failures = 0;
  std::atomic<int> running = 4;
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < 4; ++i) {
      writers.emplace_back([&, i] {
        for (int n = 0; n < 40; ++n)
          if (!lw::platform::write_file_atomic(target, texts[i])) ++failures;
        --running;
      });
    }
    while (running > 0) {
      auto seen = lw::platform::read_file(target);
      ASSERT_TRUE(seen);
      ASSERT_NE(std::find(texts.begin(), texts.end(), *seen), texts.end()) << "a mixed text of " << seen->size();
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Paths, ConfigBaseFollowsXdgThenHome) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old_xdg ? old_xdg : "";
  setenv("XDG_CONFIG_HOME", "/tmp/xdg-test", 1);
  EXPECT_EQ(lw::platform::roaming_config_base(), fs::path("/tmp/xdg-test"));
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(lw::platform::roaming_config_base(), fs::path("/home/someone/.config"));
  if (old_xdg) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

TEST(Random, FillsEveryByte) {
  std::uint8_t a[64] = {}, b[64] = {};
  lw::platform::system_random(a);
  lw::platform::system_random(b);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}
