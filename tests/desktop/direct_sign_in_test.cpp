// A stranger's exchanges over channels of its own to the host's end of the
// direct path, with the host agent behind it (its records wired as the desktop
// wires them) and the real server between: each exchange the host's end
// answered is one wrong password at the host and one auth_failed in the
// server's audit, however the exchange then ends: the stranger closes its
// channel, never confirms, its connection fails, the host's direct path stops,
// or the host's own connection to the server is cut. At the host's limit a
// refusal is audited as one, and a second-factor code is checked only under a
// counted try.
#include <atomic>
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
#include "host/two_factor.h"
#include "p2p/direct_path_host.h"
#include "p2p/topics.h"
#include "host/failure_count.h"
#include "server/audit.h"
#include "server/socket_sender.h"
#include "server/state.h"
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

// The agent, the server and the host's end of the direct path; with
// `two_factor`, the agent asks for a second factor too.
class DirectSignInRig : public ::testing::Test {
 protected:
  explicit DirectSignInRig(std::optional<host::TwoFactorConfig> two_factor = std::nullopt) {
    host::HostHarnessOptions o;
    o.config = host::fresh_host_config();
    o.config.two_factor = std::move(two_factor);
    o.session_password = kPassword;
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
      // Eight channels of one stranger stand at once here, each challenged.
      s.slots.unproven = s.slots.sessions;
      // They are challenged one after another, which on a busy machine takes
      // longer than a window has to prove the password: they wait for it here.
      s.session.proof_wait = std::chrono::minutes(2);
      s.session.confirmation_wait = 1s;
      s.session.sign_in = host_sign_in(*agent);
      // Every code the host's end looks up is one second factor checked.
      s.session.sign_in.second_factor_proofs = [codes = code_checks, look_up = s.session.sign_in.second_factor_proofs](
                                                   std::string_view secret, std::string_view nonce) {
        ++*codes;
        return look_up(secret, nonce);
      };
      return s;
    });
    direct->set_target({id, "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/viewer"});
    if (!topics.wait_for_subscribe_requests(p2p::p2p_topic(id), 1)) throw std::runtime_error("no subscription");
  }
  ~DirectSignInRig() override {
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

  // A stranger's channel past its connect and the host's challenge, with what
  // it needs to sign in as the window does: the challenge and the channel's
  // certificates as its side verified them.
  struct Challenged {
    std::unique_ptr<test::Process> process;
    json challenge;
    std::string local;
    std::string remote;
  };
  Challenged challenged_stranger() {
    Challenged c;
    c.process = std::make_unique<test::Process>(
        LW_DIRECT_VIEWER, std::vector<std::string>{id, json{{"t", "connect"}, {"id", id}}.dump()},
        std::map<std::string, std::string>{{"OSTRANE_SIGNAL_URL", topics.url()}, {"LANTERNWICK_ICE_ADDRESSES", "127.0.0.1"}});
    c.local = c.process->wait_out(std::regex("^local (.+)$"))[1];
    c.remote = c.process->wait_out(std::regex("^remote (.+)$"))[1];
    c.challenge = said(*c.process);
    return c;
  }

  // The next text the channel gave its stranger, an object; empty when none came.
  static json said(test::Process& stranger) {
    const auto says = stranger.wait_out(std::regex("^says (.+)$"));
    json j = says.empty() ? json() : json::parse(says[1].str(), nullptr, false);
    return j.is_object() ? j : json::object();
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

  // The audit entries of refusals at the host's limit, each with its reason.
  std::size_t refusals_audited() {
    server.state().audit->flush(5s);
    std::size_t n = 0;
    for (const auto& e : server::read_audit(server.data_dir() / "audit.log", 1000)) {
      if (e.event == "auth_failed" && e.detail == kTooMany) ++n;
    }
    return n;
  }

  static constexpr const char* kPassword = "the-right-password";
  static constexpr const char* kTooMany = "Too many wrong passwords. Try again in a few minutes.";
  std::shared_ptr<std::atomic<int>> code_checks = std::make_shared<std::atomic<int>>(0);
  test::TempDir dir;
  test::TestServer server;
  test::TopicServiceStandIn topics;
  std::unique_ptr<host::HostHarness> agent;
  std::string id;
  std::unique_ptr<p2p::DirectPathHost> direct;
};

class DirectSignInCount : public DirectSignInRig {};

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

// Seven wrong passwords stand; the eighth is the last the host takes.
void seven_wrong_passwords(host::FailureCount& failures) {
  const auto now = lw::system_clock().now();
  for (std::size_t i = 0; i + 1 < host::kFailureLimit; ++i) failures.count(now);
}

// At the limit a refusal is audited every time, with its reason, apart from
// wrong passwords: of eight exchanges at once after seven failures, the one
// answered is a wrong password and the others are refusals; so is a ninth
// attempt once the limit holds.
TEST_F(DirectSignInCount, EveryRefusalAtTheLimitIsAuditedWithItsReason) {
  seven_wrong_passwords(*agent->failures());
  std::vector<Challenged> channels;
  for (int i = 0; i < 8; ++i) {
    channels.push_back(challenged_stranger());
    ASSERT_EQ(channels.back().challenge.value("t", ""), "challenge") << channels.back().process->out_text();
  }
  const std::string fp = "sha-256 " + std::string(95, 'A');
  for (auto& c : channels) c.process->write(test::WindowSignIn("5a17", "a guess", "n0nce", fp, fp).share_text() + "\n");
  std::size_t answered = 0;
  for (auto& c : channels) {
    const json answer = said(*c.process);
    if (answer.value("t", "") == "pake_reply") {
      ++answered;
    } else {
      EXPECT_EQ(answer, (json{{"t", "error"}, {"message", kTooMany}}));
    }
  }
  EXPECT_EQ(answered, 1u);
  for (auto& c : channels) c.process->close_stdin();
  EXPECT_TRUE(test::wait_for([&] { return refusals_audited() >= 8 - answered; }, 15s))
      << refusals_audited() << " refusals audited";
  EXPECT_TRUE(test::wait_for([&] { return wrong_passwords_audited() >= answered; }, 15s));

  auto ninth = challenged_stranger();
  EXPECT_EQ(ninth.challenge, (json{{"t", "rejected"}, {"reason", kTooMany}}));
  EXPECT_TRUE(test::wait_for([&] { return refusals_audited() >= 9 - answered; }, 15s))
      << refusals_audited() << " refusals audited";
  EXPECT_EQ(wrong_passwords_audited(), answered);
  EXPECT_EQ(agent->failures()->recent(lw::system_clock().now()), 7 + answered);
}

// An exchange that stood when the host's connection to the server was cut is
// audited once the host is back: a wrong password as any other.
TEST_F(DirectSignInCount, AnExchangeStandingWhenTheHostsConnectionIsCutIsAudited) {
  auto stranger = answered_stranger();
  {
    std::lock_guard lock(server.state().live_mu);
    server.state().live.online_hosts.at(id).sender.send(server::WsItem::close());
  }
  EXPECT_TRUE(test::wait_for([&] { return wrong_passwords_audited() >= 1; }, 15s)) << "its audit entry";
  EXPECT_TRUE(counted()) << "a wrong password at the host";
  EXPECT_EQ(wrong_passwords_audited(), 1u);
  EXPECT_EQ(agent->failures()->recent(lw::system_clock().now()), 1u);
}

class DirectSignInWithCode : public DirectSignInRig {
 protected:
  DirectSignInWithCode() : DirectSignInRig(host::new_two_factor_config()) {}
};

// A code is a guess as a password is: with seven wrong passwords standing,
// eight channels that confirm the right password with wrong codes, each before
// any auth reaches the agent, get one code checked at most, and the wrong
// passwords counted are the ones audited.
TEST_F(DirectSignInWithCode, PastTheLimitAtMostOneCodeIsCheckedHoweverManyConfirmAtOnce) {
  seven_wrong_passwords(*agent->failures());
  std::vector<Challenged> channels;
  for (int i = 0; i < 8; ++i) {
    channels.push_back(challenged_stranger());
    ASSERT_EQ(channels.back().challenge.value("t", ""), "challenge") << channels.back().process->out_text();
  }
  int confirmed = 0;
  {
    // While the server's state is held it passes nothing on: no auth reaches
    // the agent until every channel has had its turn.
    std::lock_guard hold(server.state().live_mu);
    for (auto& c : channels) {
      const test::WindowSignIn window(c.challenge.value("salt", ""), kPassword, c.challenge.value("nonce", ""), c.local,
                                      c.remote);
      c.process->write(window.share_text() + "\n");
      const json answer = said(*c.process);
      if (answer.value("t", "") != "pake_reply") continue;
      const auto confirm = window.confirm_text(answer.dump(), "not-the-code");
      ASSERT_TRUE(confirm) << "the right password's answer checks out";
      c.process->write(*confirm + "\n");
      ++confirmed;
      ASSERT_TRUE(test::wait_for([&] { return *code_checks >= confirmed; })) << "the host's end took the confirmation";
    }
  }
  EXPECT_LE(code_checks->load(), 1);
  for (auto& c : channels) c.process->close_stdin();
  const auto wrong = [&] { return agent->failures()->recent(lw::system_clock().now()) - 7; };
  EXPECT_TRUE(test::wait_for([&] { return wrong_passwords_audited() >= static_cast<std::size_t>(confirmed); }, 15s));
  EXPECT_EQ(wrong(), static_cast<std::size_t>(confirmed));
  EXPECT_EQ(wrong_passwords_audited(), wrong());
}

}  // namespace
}  // namespace lw::desktop
