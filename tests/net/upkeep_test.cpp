#include "net/upkeep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fake_tunnel.h"
#include "net/team_code.h"
#include "platform/files.h"
#include "protocol/hashes.h"
#include "support/p2p/topic_service_stand_in.h"
#include "support/temp_dir.h"

namespace lw::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTunnel = "https://alpha-beta.trycloudflare.com";

TEST(RelayAddress, Choice) {
  const InternetState online = InternetState::online(kTunnel);
  const InternetState off = InternetState::off();
  EXPECT_EQ(relay_address_for("https://relay.example.net/ws/host", online), "https://relay.example.net");
  EXPECT_EQ(relay_address_for("https://relay.example.net/", off), "https://relay.example.net");
  EXPECT_EQ(relay_address_for("http://relay.example.net", online), std::nullopt);
  EXPECT_EQ(relay_address_for("HTTPS://relay.example.net", online), std::nullopt);
  EXPECT_EQ(relay_address_for(" https://relay.example.net", online), std::nullopt);
  EXPECT_EQ(relay_address_for("http://127.0.0.1:21118", online), kTunnel);
  EXPECT_EQ(relay_address_for("http://127.0.0.1:21118", off), std::nullopt);
  EXPECT_EQ(relay_address_for("https://my-localhost-box.example", online), kTunnel);
  EXPECT_EQ(relay_address_for("  ", online), kTunnel);
  EXPECT_EQ(relay_address_for("", InternetState::failed("x")), std::nullopt);
}

// The program's upkeep options against the stand-in, with sleeps that run a
// given number of passes and let the test change the world between them.
class UpkeepTest : public ::testing::Test {
 protected:
  UpkeepOptions options(std::function<void(int pass)> between = {}, int passes = 3) {
    UpkeepOptions o;
    o.sleep = [this, between, passes, done = 0](std::chrono::nanoseconds interval) mutable {
      intervals.push_back(interval);
      if (between) between(done);
      return ++done < passes;
    };
    o.publish = [this](const std::string& code, const std::string& url) {
      return publish_to_topic(service.url(), code, url);
    };
    o.lookup = [this](const std::string& code) {
      ++lookups;
      return lookup_team_server(service.url(), code);
    };
    o.change_config = [this](const std::function<bool(host::HostConfig&)>& change, host::ConfigSaver::Done done) {
      {
        std::lock_guard lock(config->mu);
        if (!change(config->value)) return false;
        saved.push_back(config->value.server);
      }
      if (done) done(ok());
      return true;
    };
    o.store_relay = [this](std::optional<std::string> relay) {
      std::lock_guard lock(mu);
      relays.push_back(std::move(relay));
    };
    return o;
  }

  ExposureOptions exposure_options() {
    ExposureOptions o;
    o.publish = options().publish;
    return o;
  }

  host::SharedConfig config = std::make_shared<host::Locked<host::HostConfig>>();
  lw::test::TopicServiceStandIn service;
  std::vector<std::chrono::nanoseconds> intervals;
  int lookups = 0;
  std::vector<std::string> saved;
  std::mutex mu;
  std::vector<std::optional<std::string>> relays;
};

TEST_F(UpkeepTest, FollowTeamServerFollowsAChangedAddress) {
  config->value.team_code = "ABCD-2345";
  config->value.server = "https://first.trycloudflare.com";
  service.publish("gannetry-abcd2345", "https://first.trycloudflare.com");
  auto [commands, received] = lw::channel<host::HostCommand>();

  // Pass 1: unchanged. Pass 2: the server PC's tunnel restarted. Pass 3: unchanged again.
  follow_team_server(config, commands, options([&](int pass) {
    if (pass == 0) service.publish("gannetry-abcd2345", "https://second.trycloudflare.com");
  }));
  EXPECT_EQ(lookups, 3);
  EXPECT_EQ(config->value.server, "https://second.trycloudflare.com");
  EXPECT_EQ(saved, std::vector<std::string>{"https://second.trycloudflare.com"});
  EXPECT_EQ(received.size(), 1u);
  EXPECT_EQ(intervals, std::vector<std::chrono::nanoseconds>(3, kFollowInterval));

  // A PC that runs the server, or has no code, never looks anything up.
  config->value.run_server = true;
  follow_team_server(config, commands, options());
  config->value.run_server = false;
  config->value.team_code.reset();
  follow_team_server(config, commands, options());
  EXPECT_EQ(lookups, 3);
}

TEST_F(UpkeepTest, ReannounceHourlyUsesTheStoredCodeWhileOnline) {
  auto exposure = std::make_shared<InternetExposure>(exposure_options());
  config->value.team_code = "ABCD-2345";
  reannounce_hourly(exposure, config, options([&](int pass) {
    if (pass == 0) exposure->set_state(InternetState::online(kTunnel));
  }));
  // Sleep first: the first pass (before the state was online) announced nothing.
  ASSERT_EQ(service.posts().size(), 2u);
  EXPECT_EQ(service.posts()[0].topic, "gannetry-abcd2345");
  EXPECT_EQ(service.posts()[0].body, kTunnel);
  EXPECT_EQ(intervals.front(), kReannounceInterval);

  config->value.team_code.reset();
  reannounce_hourly(exposure, config, options());
  EXPECT_EQ(service.posts().size(), 2u);
}

TEST_F(UpkeepTest, PushRelayUrlFollowsTheTunnel) {
  auto exposure = std::make_shared<InternetExposure>(exposure_options());
  config->value.server = "http://127.0.0.1:21118";
  push_relay_url(config, exposure, options([&](int pass) {
    if (pass == 0) exposure->set_state(InternetState::online(kTunnel));
    if (pass == 1) {
      std::lock_guard lock(config->mu);
      config->value.server = "https://relay.example.net/ws/host";
    }
  }));
  EXPECT_EQ(relays, (std::vector<std::optional<std::string>>{std::nullopt, kTunnel, "https://relay.example.net"}));
  EXPECT_EQ(intervals.front(), kRelayInterval);
}

TEST_F(UpkeepTest, UpdateTeamCodeAnnouncesOnlyWhileOnline) {
  auto exposure = std::make_shared<InternetExposure>(exposure_options());
  update_team_code(exposure, "ABCD-2345");
  exposure->set_state(InternetState::online(kTunnel));
  update_team_code(exposure, std::nullopt);
  EXPECT_EQ(exposure->team_code(), std::nullopt);
  update_team_code(exposure, "WXYZ-6789");
  ASSERT_TRUE(lw::test::eventually([&] { return service.posts().size() == 1; }));
  EXPECT_EQ(service.posts()[0].topic, "gannetry-wxyz6789");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service.posts().size(), 1u);
}

TEST_F(UpkeepTest, SwitchingOffStopsTunnelAnnouncementsAndRelayAtOnce) {
  lw::test::TempDir dir;
  fs::create_directories(dir.path() / "fake");
  const std::string script = lw::test::fake_tunnel_script(dir.path() / "fake");
  ASSERT_TRUE(platform::write_file_atomic(dir.path() / "cloudflared", script, 0755));
  ExposureOptions o = exposure_options();
  o.tunnel.program_dir = dir.path();
  o.tunnel.sha256 = protocol::sha256_hex(script);
  o.restart_pause = 50ms;
  auto exposure = std::make_shared<InternetExposure>(o);
  config->value.server = "http://127.0.0.1:21118";
  config->value.team_code = "ABCD-2345";

  update_team_code(exposure, "ABCD-2345");
  start_internet_exposure(exposure);
  ASSERT_TRUE(lw::test::eventually([&] { return exposure->state() == InternetState::online(kTunnel); }));
  ASSERT_TRUE(lw::test::eventually([&] { return service.posts().size() == 1; }));
  const int pid = lw::test::read_pids(dir.path() / "fake" / "pids").at(0);

  switch_off_internet_exposure(exposure, config, options());
  EXPECT_TRUE(lw::test::process_gone(pid));
  EXPECT_EQ(exposure->state(), InternetState::off());
  EXPECT_EQ(exposure->team_code(), std::nullopt);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(relays, std::vector<std::optional<std::string>>{std::nullopt});
  }
  // The hourly renewal finds nothing online to announce, and no run restarts.
  reannounce_hourly(exposure, config, options({}, 1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(service.posts().size(), 1u);
  EXPECT_EQ(lw::test::read_pids(dir.path() / "fake" / "pids").size(), 1u);
}

TEST_F(UpkeepTest, RunRenewsItsAnnouncementAfterThreeHours) {
  lw::test::TempDir dir;
  fs::create_directories(dir.path() / "fake");
  const std::string script = lw::test::fake_tunnel_script(dir.path() / "fake");
  ASSERT_TRUE(platform::write_file_atomic(dir.path() / "cloudflared", script, 0755));
  lw::ManualClock clock;
  ExposureOptions o = exposure_options();
  o.tunnel.program_dir = dir.path();
  o.tunnel.sha256 = protocol::sha256_hex(script);
  o.clock = &clock;
  auto exposure = std::make_shared<InternetExposure>(o);
  update_team_code(exposure, "ABCD-2345");
  start_internet_exposure(exposure);
  ASSERT_TRUE(lw::test::eventually([&] { return service.posts().size() == 1; }));

  auto say = [&](const std::string& line) {
    ASSERT_TRUE(platform::write_file_atomic(dir.path() / "fake" / "say.tmp", line + "\n"));
    fs::rename(dir.path() / "fake" / "say.tmp", dir.path() / "fake" / "say");
    ASSERT_TRUE(lw::test::eventually([&] { return !fs::exists(dir.path() / "fake" / "say"); }));
  };
  clock.advance(3h);  // not more than three hours yet
  say("INF still here");
  clock.advance(1s);
  say("INF still here");
  ASSERT_TRUE(lw::test::eventually([&] { return service.posts().size() == 2; }));
  say("INF and again");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service.posts().size(), 2u);
  stop_tunnel_client(*exposure);
}

}  // namespace
}  // namespace lw::net

namespace lw::net {
namespace {

std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

TEST(UpkeepThreads, TheirOwnerStopsThemFromTheMiddleOfAWait) {
  const std::size_t before = thread_count();
  auto config = std::make_shared<host::Locked<host::HostConfig>>();
  config->value.team_code = "ABCD-2345";
  auto exposure = std::make_shared<InternetExposure>(ExposureOptions{});
  std::atomic<int> relays = 0;
  UpkeepOptions options;  // the program's waits: an hour, a minute, 3 s
  options.publish = [](const std::string&, const std::string&) -> Result<void> { return ok(); };
  options.lookup = [](const std::string&) -> Result<std::string> { return fail("no team server here"); };
  options.store_relay = [&](std::optional<std::string>) { ++relays; };
  {
    UpkeepThreads upkeep(exposure, config, host::CommandSender{}, options);
    for (int i = 0; i < 500 && relays == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(thread_count(), before + 3);
  }
  // A joined thread may stay listed for a moment: the join returns as it
  // exits, before the kernel has taken it off the list.
  EXPECT_TRUE(lw::test::eventually([&] { return thread_count() == before; }, 2s)) << thread_count();
  const int stored = relays;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(relays, stored);
}

}  // namespace
}  // namespace lw::net
