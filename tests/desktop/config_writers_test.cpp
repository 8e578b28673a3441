// The desktop's settings commands and the host agent change host.json at the
// same time, on a slow disk: every change of both reaches the file, and a
// restart (a fresh load) finds them all.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "host/admission.h"
#include "host/totp.h"
#include "host/two_factor.h"
#include "protocol/hashes.h"
#include "support/wait_for.h"
#include "desktop_fixture.h"

namespace lw::desktop::test {
namespace {

using namespace std::chrono_literals;
namespace sth = protocol::server_to_host;
namespace hts = protocol::host_to_server;

// Stored as the permanent password in the third case and typed by the simulated viewer when it
// answers the host's challenge.
constexpr const char* kPermanentPassword = "correct horse battery";

// A disk on which every write takes 200 ms, long enough for a settings
// command to come while the host agent's write is under way.
class SlowDisk {
 public:
  Result<void> write(const std::filesystem::path& path, const host::HostConfig& config) {
    {
      std::lock_guard lock(mu_);
      ++started_;
    }
    cv_.notify_all();
    std::this_thread::sleep_for(200ms);
    return host::save_host_config_to(path, config);
  }
  // Whether `n` writes have begun within the tests' patience.
  bool wait_for_writes(int n) {
    std::unique_lock lock(mu_);
    // Returns false if fewer than n writes began within kPatience.
    return cv_.wait_for(lock, lw::test::kPatience, [&] { return started_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
};

class ConfigWriters : public ::testing::Test, public DesktopFixture {
 protected:
  // The host agent's side, sharing the desktop's record and its saver.
  void start_host_side() {
    // The host session shares the desktop's config record, secrets and one saver, so writes from
    // both sides go through the same ConfigSaver over the slow disk.
    AppState& st = desktop.state;
    disk = std::make_unique<SlowDisk>();
    // The lambda holds a raw pointer to disk, so every holder of the saver must be dropped before
    // disk is replaced on the next start.
    saver = std::make_shared<host::ConfigSaver>(
        st.config, st.config_path,
        [d = disk.get()](const std::filesystem::path& p, const host::HostConfig& c) { return d->write(p, c); });
    st.saver = saver;
    // Runs after any set_config of the case, so the secrets the host takes match the config it
    // starts from.
    refresh_host_secrets(st);
    host = std::make_unique<host::HostSession>();
    host->config = st.config;
    host->config_saver = saver;
    host->secrets = st.secrets;
    host->clock = &clock;
    host->geometry = std::make_shared<screen::MonitorGeometry>();
    host->active_sids = std::make_shared<screen::ActiveSids>();
    // The host gets the sending ends, and the fixture keeps the receiving ends for the length of
    // the case.
    auto [vtx, vrx] = lw::channel<screen::VideoCommand>();
    auto [itx, irx] = lw::channel<screen::InputCommand>();
    auto [stx, srx] = lw::channel<host::HostStatusEvent>();
    auto [otx, orx] = lw::channel<screen::OutgoingItem>();
    host->video = std::move(vtx);
    host->input = std::move(itx);
    host->status = std::move(stx);
    host->outgoing = std::move(otx);
    video = std::move(vrx);
    input = std::move(irx);
    status = std::move(srx);
    outgoing = std::move(orx);
  }
  // Every write asked for is done once the last holder of the saver lets it go.
  void stop_host_side() {
    // All three holders of the saver are dropped, so by the next line every write asked for has
    // reached the file.
    host.reset();
    desktop.state.saver.reset();
    saver.reset();
  }

  // Runs one server message through the host session and returns its replies.
  host::Replies handle(protocol::ServerToHost m) { return host::handle_server_message(*host, std::move(m)); }

  std::unique_ptr<SlowDisk> disk;
  std::shared_ptr<host::ConfigSaver> saver;
  std::unique_ptr<host::HostSession> host;
  screen::VideoCommandReceiver video;
  screen::InputCommandReceiver input;
  host::StatusReceiver status;
  screen::OutgoingReceiver outgoing;
};

TEST_F(ConfigWriters, EveryChangeReachesTheFileWhileTheHostSaves) {
  std::vector<std::string> recovery;
  struct Case {
    const char* name;
    std::function<void(host::HostConfig&)> before;
    std::function<void()> host_change;
    std::function<std::pair<std::string, std::string>()> command;  // name and arguments
    std::function<void(const host::HostConfig&)> expect;
  };
  const Case cases[] = {
      {"first registration, then approval turned off", {},
       [&] { handle(sth::Registered{"123456789"}); },
       [] { return std::pair<std::string, std::string>{"set_options", R"({"askToAccept":false})"}; },
       [](const host::HostConfig& c) {
         EXPECT_EQ(c.id, "123456789");
         EXPECT_FALSE(c.ask_to_accept);
       }},
      {"a viewer's options, then a permanent password", {},
       [&] {
         host->active_sids->insert(4);
         handle(sth::FromViewer{4, protocol::viewer_input::SetHostOptions{true, true}});
       },
       [] { return std::pair<std::string, std::string>{"set_permanent_password", R"({"password":"a new one here"})"}; },
       [](const host::HostConfig& c) {
         EXPECT_TRUE(c.blank_screen_on_connect);
         EXPECT_TRUE(c.lock_after_disconnect);
         ASSERT_TRUE(c.permanent);
         EXPECT_EQ(protocol::joined_hash(c.permanent->salt, "a new one here"), c.permanent->secret);
       }},
      {"a used second-factor code, then the second factor removed",
       [&](host::HostConfig& c) {
         c.permanent = *host::make_credentials(kPermanentPassword);
         c.two_factor = host::new_two_factor_config();
         recovery = host::regenerate_recovery_codes(*c.two_factor);
       },
       [&] {
         // The viewer answers the challenge with the permanent password and the current TOTP code;
         // being let in must lead to a host write, which the wait below checks.
         auto challenge = std::get<hts::Challenge>(handle(sth::Incoming{1, "10.0.0.9"}).at(0));
         const std::string secret = protocol::password_secret(challenge.salt, kPermanentPassword);
         const std::string code = host::build_totp(config().two_factor->secret, "pc")
                                      .value()
                                      .code_at_time(host::unix_time_secs(clock));
         auto admitted = handle(sth::Auth{1, protocol::viewer_proof(secret, challenge.nonce),
                                          protocol::second_factor_proof(secret, challenge.nonce, code)});
         ASSERT_TRUE(std::holds_alternative<hts::Accept>(admitted.at(0)));
       },
       [&] { return std::pair<std::string, std::string>{"disable_two_factor", nlohmann::json{{"code", recovery[0]}}.dump()}; },
       [](const host::HostConfig& c) { EXPECT_FALSE(c.two_factor); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Applied before start_host_side, so the host session starts from the changed config.
    if (c.before) set_config(c.before);
    start_host_side();
    c.host_change();
    // The host's write has begun and is sleeping for 200 ms, so the desktop command below arrives
    // while it is under way.
    ASSERT_TRUE(disk->wait_for_writes(1)) << "the host wrote nothing";  // its write is under way
    auto [name, args] = c.command();
    auto answered = call(name, args);
    ASSERT_TRUE(answered.ok()) << answered.error();
    stop_host_side();
    const host::HostConfig in_memory = config();
    c.expect(in_memory);
    // A fresh load from the file stands in for a restart and must show both changes.
    const host::HostConfig after_restart = host::load_host_config_from(desktop.state.config_path);
    c.expect(after_restart);
    // The file and memory must agree on every field, not only the ones the case checks.
    EXPECT_EQ(host::host_config_json(after_restart), host::host_config_json(in_memory));
  }
}

}  // namespace
}  // namespace lw::desktop::test
