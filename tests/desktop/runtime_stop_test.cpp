// The host lock is the last thing a stopping host lets go: a settings command
// that takes it the moment it is free finds host.json as the host left it,
// and no write of the host lands over the command's change.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop/runtime.h"
#include "host/config.h"
#include "host/host_lock.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace lw::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChangedAtTheStop = "changed while the host stopped";

TEST(RuntimeStop, ASettingsCommandRightAfterTheHostEndsKeepsItsChange) {
  lw::test::TempDir home;
  ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  ::setenv("OSTRANE_TEST_PATTERN", "1", 1);
  ::unsetenv("DISPLAY");
  const auto file = host::host_config_path();
  ASSERT_EQ(file, home.path() / "Lanternwick" / "host.json") << "the settings folder was found before this test";
  host::HostConfig stored = host::fresh_host_config();
  stored.direct_path = false;
  ASSERT_TRUE(host::save_host_config_to(file, stored));

  // The settings command, waiting for the lock: it runs the moment the lock is free.
  std::mutex mu;
  std::condition_variable cv;
  bool command_done = false;
  int command_exit = -1;
  std::string command_err;
  auto lock = claim_host_settings();
  ASSERT_TRUE(lock) << lock.error();
  std::thread command([&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto taken = host::take_host_lock();
      if ((taken && *taken) || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(1ms);
    }
    lw::test::Process settings(LW_PROGRAM, {"host", "--approval", "off"},
                               {{"XDG_CONFIG_HOME", home.path().string()}, {"DISPLAY", ""}});
    const int code = settings.wait_exit();
    std::lock_guard guard(mu);
    command_exit = code;
    command_err = settings.err_text();
    command_done = true;
    cv.notify_all();
  });

  // A change that comes during the stop, after the host agent's last flush,
  // reaches a disk slow enough for the command to come while it is written.
  std::atomic<host::ConfigSaver*> saver{nullptr};
  std::atomic<bool> stopping{false};
  RuntimeOptions options;
  options.server_for_run = "http://127.0.0.1:1";  // nothing listens: the agent just tries
  options.direct_path = false;
  options.on_internet = [&](const net::InternetState& state) {
    if (stopping && state.kind == net::InternetState::Kind::Off && saver)
      saver.load()->change([](host::HostConfig& c) {
        c.name = kChangedAtTheStop;
        return true;
      });
  };
  options.config_writer = [&](const std::filesystem::path& path, const host::HostConfig& config) {
    if (config.name == kChangedAtTheStop) {
      std::unique_lock guard(mu);
      cv.wait_for(guard, 3s, [&] { return command_done; });
    }
    return host::save_host_config_to(path, config);
  };

  std::optional<DesktopRuntime> runtime;
  runtime.emplace(std::move(options), std::move(lock).value());
  runtime->setup(nullptr, [](int) {});
  saver = runtime->desktop().state.saver.get();
  runtime->desktop().state.internet->set_state(net::InternetState::failed("a tunnel that ends with the host"));
  stopping = true;
  runtime.reset();  // stops, and lets go of everything it held
  command.join();

  ASSERT_EQ(command_exit, 0) << command_err;
  const host::HostConfig after = host::load_host_config_from(file);
  EXPECT_FALSE(after.ask_to_accept) << "the settings command's change was written over";
  EXPECT_EQ(after.name, kChangedAtTheStop) << "the host's last change was lost";
}

}  // namespace
}  // namespace lw::desktop
