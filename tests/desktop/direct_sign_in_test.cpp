// A stranger's exchanges over channels of its own to the host's end of the
// direct path, with the host agent behind it (its records wired as the desktop
// wires them) and the real server between: each exchange the host's end
// answered is one wrong password at the host and one auth_failed in the
// server's audit, however the exchange then ends: the stranger closes its
// channel, never confirms, its connection fails, or the host's direct path stops.
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/host_sign_in.h"
#include "host/host_harness.h"
#include "p2p/direct_path_host.h"
#include "p2p/topics.h"
#include "server/audit.h"
#include "support/p2p/loopback_listener.h"
#include "support/p2p/topic_service_stand_in.h"
#include "support/p2p/window_sign_in.h"
#include "support/process.h"
#include "support/server/test_server.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace lw::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class DirectSignInCount : public ::testing::Test {
 protected:
  DirectSignInCount() {
    host::HostHarnessOptions o;
    o.config = host::fresh_host_config();
    o.config.server = "http://127.0.0.1:" + std::to_string(server.port());
    o.config_path = dir.path() / "host.json";
    // No screen and no input: nobody is let in here.
    o.start_workers = [](host::WorkerInputs) -> Result<host::HostWorkers> {
      return host::HostWorkers{lw::channel<screen::VideoCommand>().first, lw::channel<screen::InputCommand>().first,
                               {}, nullptr};
    };
    agent = std::make_unique<host::HostHarness>(std::move(o));
    while (id.empty()) {
      auto event = agent->status().recv_for(test::kPatience);
      if (!event) throw std::runtime_error("the host agent did not register");
      if (auto* r = std::get_if<host::status::Registered>(&*event)) id = r->id;
    }
    const std::string base = topics.url();
    direct = std::make_unique<p2p::DirectPathHost>([this, base](boost::asio::any_io_executor blocking) {
      p2p::ListenerServices s = test::loopback_listener_services(base, std::move(blocking));
      s.session.liveness = {200ms, 1500ms};  // a vanished stranger's connection fails within seconds
      s.session.confirmation_wait = 1s;
      s.session.sign_in = host_sign_in(*agent);
      return s;
    });
    direct->set_target({id, "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/viewer"});
    if (!topics.wait_for_subscribe_requests(p2p::p2p_topic(id), 1)) throw std::runtime_error("no subscription");
  }
  ~DirectSignInCount() override {
    direct.reset();
    (void)agent->stop();
  }

  // A stranger's channel past its connect, the host's challenge and the host
  // end's answer to a share built from a guess.
  std::unique_ptr<test::Process> answered_stranger() {
    auto stranger = std::make_unique<test::Process>(
        LW_DIRECT_VIEWER, std::vector<std::string>{id, json{{"t", "connect"}, {"id", id}}.dump()},
        std::map<std::string, std::string>{{"OSTRANE_SIGNAL_URL", topics.url()}, {"LANTERNWICK_ICE_ADDRESSES", "127.0.0.1"}});
    const std::regex text("^text \\d+$");
    EXPECT_FALSE(stranger->wait_out(text).empty()) << "the challenge: " << stranger->out_text();
    const std::string fp = "sha-256 " + std::string(95, 'A');
    stranger->write(test::WindowSignIn("5a17", "a guess", "n0nce", fp, fp).share_text() + "\n");
    EXPECT_FALSE(stranger->wait_out(text).empty()) << "the answer: " << stranger->out_text();
    return stranger;
  }

  // Whether the host counts one more wrong password: a vanished stranger's
  // connection fails within seconds.
  bool counted() {
    for (;;) {
      auto event = agent->status().recv_for(15s);
      if (!event) return false;
      if (std::holds_alternative<host::status::AuthFailed>(*event)) return true;
    }
  }

  std::size_t wrong_passwords_audited() {
    server.state().audit->flush(5s);
    std::size_t n = 0;
    for (const auto& e : server::read_audit(server.data_dir() / "audit.log", 1000)) {
      if (e.event == "auth_failed" && e.detail.starts_with("Wrong password") && e.ip == "127.0.0.1") ++n;
    }
    return n;
  }

  test::TempDir dir;
  test::TestServer server;
  test::TopicServiceStandIn topics;
  std::unique_ptr<host::HostHarness> agent;
  std::string id;
  std::unique_ptr<p2p::DirectPathHost> direct;
};

TEST_F(DirectSignInCount, AnAnsweredExchangeIsOneWrongPasswordAndOneAuditEntryHoweverItEnds) {
  struct Row {
    const char* what;
    std::function<void(test::Process&)> end;
  };
  const Row rows[] = {
      {"the stranger closes its channel", [](test::Process& s) { s.close_stdin(); }},
      {"the stranger never confirms", [](test::Process&) {}},
      {"its connection fails", [](test::Process& s) { s.signal(SIGKILL); }},
      {"the host's direct path stops", [this](test::Process&) { direct.reset(); }},
  };
  std::size_t ended = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto stranger = answered_stranger();
    r.end(*stranger);
    ASSERT_TRUE(counted()) << "a wrong password at the host";
    ++ended;
    ASSERT_TRUE(test::wait_for([&] { return wrong_passwords_audited() >= ended; }, 15s)) << "its audit entry";
  }
  EXPECT_EQ(wrong_passwords_audited(), std::size(rows));
  EXPECT_EQ(agent->failures()->recent(lw::system_clock().now()), std::size(rows));
}

// The host's end counts its exchanges on the agent's own clock, as the agent
// counts and forgets wrong passwords: once the window of failures has passed
// on that clock, exchanges are answered again.
TEST(HostSignIn, CountsExchangesOnTheAgentsClock) {
  test::TempDir dir;
  lw::ManualClock clock;
  host::HostHarnessOptions o;
  o.config = host::fresh_host_config();
  o.config.server = "http://127.0.0.1:1";  // nothing listens: the agent only waits
  o.config_path = dir.path() / "host.json";
  o.clock = &clock;
  o.start_workers = [](host::WorkerInputs) -> Result<host::HostWorkers> {
    return host::HostWorkers{lw::channel<screen::VideoCommand>().first, lw::channel<screen::InputCommand>().first,
                             {}, nullptr};
  };
  host::HostHarness agent(std::move(o));
  const p2p::HostSignIn sign_in = host_sign_in(agent);
  for (std::size_t i = 0; i < host::kFailureLimit; ++i)
    ASSERT_TRUE(sign_in.count_exchange("nonce-" + std::to_string(i))) << i;
  EXPECT_FALSE(sign_in.count_exchange("one more")) << "the count stands at its limit";
  EXPECT_EQ(agent.failures()->recent(clock.now()), host::kFailureLimit);
  clock.advance(host::kFailureWindow + std::chrono::seconds(1));
  EXPECT_TRUE(sign_in.count_exchange("after the window")) << "the failures left the window on the agent's clock";
  EXPECT_EQ(agent.failures()->recent(clock.now()), 1u);
  (void)agent.stop();
}

}  // namespace
}  // namespace lw::desktop
