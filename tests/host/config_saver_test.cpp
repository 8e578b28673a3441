// The host's saver killed at random moments: host.json stays whole and at
// most one temp file is ever left beside it. On a disk that refuses writes
// for a while, what is in force reaches the file once it can, and the log
// says the failure once.
#include "host/config_saver.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "core/log.h"
#include "platform/files.h"
#include "support/kill_while_saving.h"
#include "support/temp_dir.h"

namespace lw::host {
namespace {

TEST(ConfigSaverKilled, FileStaysWholeAndOneTempFileAtMostIsLeft) {
  test::TempDir dir;
  const auto file = dir.path() / "host.json";
  ASSERT_TRUE(save_host_config_to(file, fresh_host_config()));
  int most_left = 0;
  const int rounds = test::kill_while_saving(LW_SAVE_LOOP, "host", dir.path(), [&] {
    auto text = platform::read_file(file);
    ASSERT_TRUE(text) << text.error();
    auto parsed = parse_host_config(*text);
    EXPECT_TRUE(parsed) << parsed.error();
    most_left = std::max(most_left, test::count_named(dir.path(), ".host.json.tmp"));
  });
  EXPECT_GE(rounds, 20);
  EXPECT_LE(most_left, 1);
}

// A disk that refuses every write while it is full, and counts the tries.
class FullDisk {
 public:
  Result<void> write(const std::filesystem::path& path, const HostConfig& config) {
    {
      std::lock_guard lock(mu_);
      ++tries_;
    }
    cv_.notify_all();
    if (full_) return fail("cannot write " + path.string() + ": No space left on device");
    return save_host_config_to(path, config);
  }
  bool wait_for_tries(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return tries_ >= n; });
  }
  std::atomic<bool> full_{true};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int tries_ = 0;
};

// The lines the saver logs from now on.
struct SaverLog {
  SaverLog() { lw::logger("ostrane_host")->sinks().push_back(sink); }
  ~SaverLog() { std::erase(lw::logger("ostrane_host")->sinks(), sink); }
  std::size_t count(const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : sink->last_formatted()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

TEST(ConfigSaverOnAFullDisk, WhatIsInForceLandsWithoutAFurtherChangeAndTheFailureIsSaidOnce) {
  SaverLog logged;
  test::TempDir dir;
  const auto file = dir.path() / "host.json";
  ASSERT_TRUE(save_host_config_to(file, fresh_host_config()));
  auto config = std::make_shared<Locked<HostConfig>>(load_host_config_from(file));
  FullDisk disk;
  auto saver = std::make_unique<ConfigSaver>(
      config, file, [&disk](const std::filesystem::path& p, const HostConfig& c) { return disk.write(p, c); });

  // In force at once; its caller hears the first write failed.
  std::promise<Result<void>> first;
  ASSERT_TRUE(saver->change(
      [](HostConfig& c) {
        c.id = "123456789";
        return true;
      },
      [&first](const Result<void>& r) { first.set_value(r); }));
  EXPECT_FALSE(first.get_future().get());
  ASSERT_TRUE(disk.wait_for_tries(3)) << "tried again while nothing else changes";

  // A change that waits for the disk is refused while it is full, memory as it was.
  auto refused = saver->change_once_saved([](HostConfig& c) -> Result<void> {
    c.ask_to_accept = false;
    return {};
  });
  EXPECT_FALSE(refused);
  {
    std::lock_guard lock(config->mu);
    EXPECT_TRUE(config->value.ask_to_accept);
    EXPECT_EQ(config->value.id, "123456789");
  }
  EXPECT_EQ(load_host_config_from(file).id, std::nullopt);
  EXPECT_EQ(logged.count("could not write host.json: cannot write"), 1u);

  // Room again: the id is written by the retry, or at the latest by the stop.
  disk.full_ = false;
  saver.reset();
  const HostConfig stored = load_host_config_from(file);
  EXPECT_EQ(stored.id, "123456789");
  EXPECT_TRUE(stored.ask_to_accept) << "the refused change stays out";
  EXPECT_EQ(logged.count("No space left on device"), 1u);
  EXPECT_EQ(logged.count("writing host.json works again"), 1u);
}

// Still full at the stop: the last try is made, and the loss is said.
TEST(ConfigSaverOnAFullDisk, TheStopTriesOnceMoreAndSaysWhatIsLost) {
  SaverLog logged;
  test::TempDir dir;
  auto config = std::make_shared<Locked<HostConfig>>(fresh_host_config());
  FullDisk disk;
  {
    ConfigSaver saver(config, dir.path() / "host.json",
                      [&disk](const std::filesystem::path& p, const HostConfig& c) { return disk.write(p, c); });
    saver.save();
    ASSERT_TRUE(disk.wait_for_tries(1));
    saver.close();
    EXPECT_TRUE(disk.wait_for_tries(2)) << "tried once more at the stop";
    EXPECT_FALSE(saver.change([](HostConfig&) { return true; })) << "nothing is taken once closed";
    EXPECT_FALSE(saver.change_once_saved([](HostConfig&) -> Result<void> { return {}; }));
  }
  EXPECT_EQ(logged.count("could not write host.json before stopping"), 1u);
}

}  // namespace
}  // namespace lw::host
