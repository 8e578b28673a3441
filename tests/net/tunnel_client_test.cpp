#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

#include "fake_tunnel.h"
#include "net/internet_exposure.h"
#include "net/tunnel_download.h"
#include "platform/files.h"
#include "protocol/hashes.h"
#include "support/net/https_file_server.h"
#include "support/temp_dir.h"

namespace lw::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lw::test::eventually;

constexpr const char* kAddress = "https://alpha-beta.trycloudflare.com";

TEST(TunnelAddress, FoundInOutputLines) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"INF |  https://alpha-beta.trycloudflare.com  |", kAddress},
      {"url=\"https://alpha-beta.trycloudflare.com\" more", kAddress},
      {"https://alpha-beta.trycloudflare.com|x", kAddress},
      {"https://alpha-beta.trycloudflare.com", kAddress},
      {"https://alpha-beta.trycloudflare.com\t", kAddress},
      {"see https://example.com then https://alpha-beta.trycloudflare.com", std::nullopt},
      {"https://alpha-beta.trycloudflare.com.evil.net", std::nullopt},
      {".trycloudflare.com", std::nullopt},
      {"https://.trycloudflare.com", std::nullopt},
      {"INF Registered tunnel connection", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(tunnel_address_in(line), expected) << line;
}

TEST(InternetStateJson, Variants) {
  EXPECT_EQ(internet_state_json(InternetState::off()), R"({"state":"off"})");
  EXPECT_EQ(internet_state_json(InternetState::downloading()), R"({"state":"downloading"})");
  EXPECT_EQ(internet_state_json(InternetState::starting()), R"({"state":"starting"})");
  EXPECT_EQ(internet_state_json(InternetState::online(kAddress)), R"({"state":"online","url":")" + std::string(kAddress) + "\"}");
  EXPECT_EQ(internet_state_json(InternetState::failed("x \"y\"")), R"({"state":"failed","error":"x \"y\""})");
}

// A tunnel set-up in a temp folder: bin/ beside the "program", config/, the fake
// client's scratch folder, a local HTTPS server for downloads.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "bin");
    fs::create_directories(dir.path() / "fake");
    auto started = lw::test::HttpsFileServer::start(dir.path() / "server");
    ASSERT_TRUE(started) << started.error();
    server = std::move(started).value();
  }

  // Serves `body` as the release asset and pins its hash.
  void serve(const std::string& body, bool pin = true) {
    ASSERT_TRUE(platform::write_file_atomic(server->docroot() / "cloudflared-linux-amd64", body));
    if (pin) pinned = protocol::sha256_hex(body);
  }

  ExposureOptions options() {
    ExposureOptions o;
    o.tunnel.download_url = server->url("cloudflared-linux-amd64");
    o.tunnel.ca_file = server->ca_file().string();
    o.tunnel.sha256 = pinned;
    o.tunnel.program_dir = dir.path() / "bin";
    o.tunnel.config_dir = dir.path() / "config";
    o.restart_pause = 100ms;
    o.publish = [this](const std::string& code, const std::string& url) -> Result<void> {
      std::lock_guard lock(mu);
      published.emplace_back(code, url);
      return ok();
    };
    return o;
  }

  std::vector<std::pair<std::string, std::string>> announcements() {
    std::lock_guard lock(mu);
    return published;
  }

  fs::path fake() const { return dir.path() / "fake"; }
  void cue_exit() const { std::ofstream(fake() / "exit").flush(); }

  lw::test::TempDir dir;
  std::unique_ptr<lw::test::HttpsFileServer> server;
  std::string pinned;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> published;
};

std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

TEST_F(TunnelTest, DownloadsChecksStartsAnnouncesRestartsAndStops) {
  serve(lw::test::fake_tunnel_script(fake()));
  const std::size_t threads_before = thread_count();
  auto exposure = std::make_shared<InternetExposure>(options());
  update_team_code(exposure, "ABCD-2345");
  start_internet_exposure(exposure);
  start_internet_exposure(exposure);  // a second start starts nothing
  ASSERT_TRUE(eventually([&] { return exposure->state() == InternetState::online(kAddress); }));

  const fs::path installed = dir.path() / "config" / "cloudflared";
  ASSERT_TRUE(fs::exists(installed));
  EXPECT_FALSE(fs::exists(dir.path() / "config" / "cloudflared.download"));
  EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms::owner_all) << "run by its owner alone";
  std::ifstream args(fake() / "args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "tunnel --no-autoupdate --url http://127.0.0.1:21118");
  // The publisher announces the address on its own thread, after the state.
  const std::vector<std::pair<std::string, std::string>> first{{"ABCD-2345", kAddress}};
  EXPECT_TRUE(eventually([&] { return announcements() == first; })) << announcements().size();

  // The client ends: the run ends with its last line, and 100 ms later it runs again.
  cue_exit();
  ASSERT_TRUE(eventually([&] { return lw::test::read_pids(fake() / "pids").size() == 2; }));
  ASSERT_TRUE(eventually([&] { return exposure->state() == InternetState::online(kAddress); }));
  EXPECT_TRUE(lw::test::process_gone(lw::test::read_pids(fake() / "pids")[0]));
  // Killed with its group; it leaves once the signal is delivered.
  EXPECT_TRUE(eventually([&] { return lw::test::process_gone(lw::test::read_pids(fake() / "sleepers")[0]); }));

  // Stopped: the client and everything it started are gone at once, no new run
  // follows, and no thread of exposure is left.
  stop_tunnel_client(*exposure);
  EXPECT_EQ(exposure->state(), InternetState::off());
  EXPECT_EQ(thread_count(), threads_before);
  for (int pid : lw::test::read_pids(fake() / "pids")) EXPECT_TRUE(lw::test::process_gone(pid)) << pid;
  for (int pid : lw::test::read_pids(fake() / "sleepers"))
    EXPECT_TRUE(eventually([&] { return lw::test::process_gone(pid); })) << pid;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lw::test::read_pids(fake() / "pids").size(), 2u);
  EXPECT_EQ(exposure->state(), InternetState::off());
  EXPECT_EQ(announcements().size(), 2u);
}

TEST_F(TunnelTest, RunEndsWithTheLastLineWhenTheClientExits) {
  serve(lw::test::fake_tunnel_script(fake()));
  auto exposure = std::make_shared<InternetExposure>(options());
  auto generation = exposure->begin();
  cue_exit();  // the client leaves as soon as it has printed its lines
  EXPECT_EQ(run_tunnel_client(*exposure, 21118, *generation), "tunnel stopped: INF bye");
  EXPECT_EQ(exposure->state(), InternetState::online(kAddress));
  EXPECT_TRUE(announcements().empty());  // no team code: only online
  stop_tunnel_client(*exposure);
}

TEST_F(TunnelTest, RefusesFilesThatAreNotThePinnedRelease) {
  serve("#!/bin/sh\necho tampered\n", /*pin=*/false);
  pinned = protocol::sha256_hex("the real release");
  auto exposure = std::make_shared<InternetExposure>(options());
  auto generation = exposure->begin();

  // A download that does not match is neither installed nor started.
  const std::string refused = run_tunnel_client(*exposure, 21118, *generation);
  EXPECT_NE(refused.find("does not match its pinned SHA-256"), std::string::npos) << refused;
  EXPECT_FALSE(fs::exists(dir.path() / "config" / "cloudflared"));
  EXPECT_FALSE(fs::exists(dir.path() / "config" / "cloudflared.download"));

  // Neither is a file beside the program that is not the pinned release.
  ASSERT_TRUE(platform::write_file_atomic(dir.path() / "bin" / "cloudflared", "#!/bin/sh\n", 0755));
  EXPECT_EQ(run_tunnel_client(*exposure, 21118, *generation),
            "refusing to start " + (dir.path() / "bin" / "cloudflared").string() +
                ": it is not cloudflared 2026.9.1 (its SHA-256 does not match)");
  EXPECT_FALSE(fs::exists(fake() / "pids"));

  // Without a pinned hash nothing is fetched at all.
  ExposureOptions unpinned = options();
  unpinned.tunnel.sha256.clear();
  InternetExposure bare(unpinned);
  auto g = bare.begin();
  EXPECT_EQ(run_tunnel_client(bare, 21118, *g),
            "no SHA-256 is set for cloudflared 2026.9.1 (LANTERNWICK_TUNNEL_SHA256), so it is neither downloaded nor started");
}

TEST_F(TunnelTest, DownloadNeedsATrustedServer) {
  serve(lw::test::fake_tunnel_script(fake()));
  ExposureOptions o = options();
  o.tunnel.ca_file.clear();  // the system's authorities do not know the test CA
  auto exposure = std::make_shared<InternetExposure>(o);
  auto generation = exposure->begin();
  const std::string failed = run_tunnel_client(*exposure, 21118, *generation);
  EXPECT_TRUE(failed.starts_with("download of cloudflared failed: ")) << failed;
  EXPECT_EQ(exposure->state(), InternetState::downloading());
  EXPECT_FALSE(fs::exists(dir.path() / "config" / "cloudflared"));
}

TEST_F(TunnelTest, FindsTheClientBesideTheProgramOrInTheConfigFolder) {
  const std::string script = lw::test::fake_tunnel_script(fake());
  serve(script);
  auto exposure = std::make_shared<InternetExposure>(options());
  auto generation = exposure->begin();
  // Beside the program: used whatever its size.
  ASSERT_TRUE(platform::write_file_atomic(dir.path() / "bin" / "cloudflared", script, 0755));
  cue_exit();
  EXPECT_EQ(run_tunnel_client(*exposure, 21118, *generation), "tunnel stopped: INF bye");
  EXPECT_FALSE(fs::exists(dir.path() / "config" / "cloudflared"));  // nothing downloaded
  fs::remove(dir.path() / "bin" / "cloudflared");

  // In the config folder: a file over 1,000,000 bytes is used.
  const std::string big = lw::test::fake_tunnel_script(fake(), 1'000'001);
  ASSERT_EQ(big.size(), 1'000'001u);
  pinned = protocol::sha256_hex(big);
  auto exposure2 = std::make_shared<InternetExposure>(options());
  auto g2 = exposure2->begin();
  fs::create_directories(dir.path() / "config");
  ASSERT_TRUE(platform::write_file_atomic(dir.path() / "config" / "cloudflared", big, 0755));
  cue_exit();
  EXPECT_EQ(run_tunnel_client(*exposure2, 21118, *g2), "tunnel stopped: INF bye");
  EXPECT_EQ(lw::test::read_pids(fake() / "pids").size(), 2u);

  // One of exactly 1,000,000 bytes is a broken download: a fresh one is fetched
  // (and refused here, since the server's file is not the one pinned).
  const std::string exact = lw::test::fake_tunnel_script(fake(), 1'000'000);
  pinned = protocol::sha256_hex(exact);
  auto exposure3 = std::make_shared<InternetExposure>(options());
  auto g3 = exposure3->begin();
  ASSERT_TRUE(platform::write_file_atomic(dir.path() / "config" / "cloudflared", exact, 0755));
  const std::string replaced = run_tunnel_client(*exposure3, 21118, *g3);
  EXPECT_NE(replaced.find("does not match its pinned SHA-256"), std::string::npos) << replaced;
}

TEST_F(TunnelTest, StopDuringThePauseEndsTheSupervisorAndAStartBeginsAnew) {
  const std::string script = lw::test::fake_tunnel_script(fake());
  serve("not the client", /*pin=*/false);
  pinned = protocol::sha256_hex(script);
  ExposureOptions o = options();
  o.restart_pause = 10s;
  auto exposure = std::make_shared<InternetExposure>(o);
  start_internet_exposure(exposure);
  ASSERT_TRUE(eventually([&] { return exposure->state().kind == InternetState::Kind::Failed; }));
  stop_tunnel_client(*exposure);
  EXPECT_EQ(exposure->state(), InternetState::off());
  EXPECT_FALSE(exposure->enabled());

  serve(script);
  start_internet_exposure(exposure);
  ASSERT_TRUE(eventually([&] { return exposure->state() == InternetState::online(kAddress); }, 5s));
  stop_tunnel_client(*exposure);
}

}  // namespace
}  // namespace lw::net
