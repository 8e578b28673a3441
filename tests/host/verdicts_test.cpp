// The host agent's verdicts on failed sign-ins reach the server's audit
// however its connection fares: the real agent on the test pattern, the real
// server on loopback, and a relay between them that the test cuts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

#include "host/host_harness.h"
#include "host/host_workers.h"
#include "host/two_factor.h"
#include "protocol/hashes.h"
#include "screen/test_pattern.h"
#include "server/audit.h"
#include "server/registry.h"
#include "support/server/cutting_relay.h"
#include "support/server/peers.h"
#include "support/server/test_server.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace lw::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kWait = 20s;  // a bound for things that should happen at once, never a measurement

struct NoDisplayPower final : platform::DisplayPower {
  Result<void> power_down() override { return lw::ok(); }
  Result<void> power_up() override { return lw::ok(); }
};

struct NoLocker final : platform::SessionLocker {
  Result<void> lock() override { return lw::ok(); }
};

// A viewer with its challenge, and its number as the host saw it.
struct Challenged {
  test::TestViewer viewer;
  std::uint32_t sid = 0;
  std::string salt;
  std::string nonce;
};

class HostVerdicts : public ::testing::Test {
 protected:
  HostVerdicts() {
    auto options = test::TestServer::defaults();
    options.env->trust_proxy = "1";  // each viewer says where it is
    options.clock = &server_clock;
    server.emplace(options);
    relay.emplace(server->port());

    HostHarnessOptions o;
    o.config = fresh_host_config();
    o.config.server = "http://127.0.0.1:" + std::to_string(relay->port());
    o.config_path = config_dir.path() / "host.json";
    o.session_password = "abcd2345";
    o.clock = &host_clock;
    o.timing.backoff_unit = 10ms;
    o.screen_source_maker = [] { return std::make_unique<screen::TestPattern>(); };
    o.start_workers = screen_workers(
        WorkerBackends{[] { return screen::InputBackends{}; }, [] { return std::make_unique<NoDisplayPower>(); },
                       [] { return std::make_shared<NoLocker>(); }});
    host.emplace(std::move(o));
    id = next_status<status::Registered>().id;
  }

  ~HostVerdicts() override {
    auto stopped = host->stop();
    EXPECT_TRUE(stopped) << stopped.error();
  }

  // The next status event of type T; earlier ones of other types are skipped.
  template <class T>
  T next_status() {
    for (;;) {
      auto event = host->status().recv_for(kWait);
      if (!event) {
        ADD_FAILURE() << "no " << typeid(T).name() << " status event";
        return T{};
      }
      if (auto* e = std::get_if<T>(&*event)) return *e;
    }
  }

  Challenged challenged(const std::string& address) {
    auto ws = test::WsClient::connect(server->port(), "/ws/viewer", {{"x-forwarded-for", address}});
    if (!ws) throw std::runtime_error(ws.error());
    (*ws)->send_text(json{{"t", "connect"}, {"id", id}}.dump());
    Challenged out{test::TestViewer{std::move(*ws)}, 0, {}, {}};
    const json challenge = out.viewer.next();
    EXPECT_EQ(challenge.value("t", ""), "challenge") << challenge;
    out.salt = challenge.value("salt", "");
    out.nonce = challenge.value("nonce", "");
    const auto incoming = next_status<status::Incoming>();
    EXPECT_EQ(incoming.ip, address);
    out.sid = incoming.sid;
    return out;
  }

  // The audit's failed sign-ins: number and address.
  std::multimap<std::uint32_t, std::string> audited_failures() {
    server->state().audit->flush(5s);
    std::multimap<std::uint32_t, std::string> out;
    for (const auto& e : lw::server::read_audit(server->data_dir() / "audit.log", 1000)) {
      if (e.event == "auth_failed") out.emplace(e.sid.value_or(0), e.ip);
    }
    return out;
  }

  test::TempDir config_dir;
  ManualClock server_clock{static_cast<std::int64_t>(unix_time_secs())};
  ManualClock host_clock{static_cast<std::int64_t>(unix_time_secs())};
  std::optional<test::TestServer> server;
  std::optional<test::CuttingRelay> relay;
  std::optional<HostHarness> host;
  std::string id;
};

// Two failed sign-ins whose verdicts a dropped connection held up: one on its
// way to the server when the connection dropped, one owed from then and sent
// right after the next "registered", when the connection dropped again. The
// host came back a minute and a half after the first drop (its longest
// back-off and a registration). Each failure is in the audit once, with the
// address of its viewer.
TEST_F(HostVerdicts, EveryFailureReachesTheAuditOnceWithItsAddress) {
  // The host's end of a direct channel counted this one's exchange, as it
  // does before it answers one; the window never confirms it.
  auto direct = challenged("10.1.0.2");
  ASSERT_TRUE(host->failures()->count_ahead(direct.nonce, host_clock.now()));
  // This one's wrong proof reaches the host, and the connection drops.
  auto relayed = challenged("10.1.0.1");
  relay->cut_after(R"("t":"auth")");
  const std::string secret = protocol::password_secret(relayed.salt, "not the password");
  relayed.viewer.ws->send_text(
      json{{"t", "auth"}, {"proof", protocol::viewer_proof(secret, relayed.nonce)}, {"second_factor_proof", nullptr}}
          .dump());
  next_status<status::Disconnected>();
  ASSERT_TRUE(test::wait_for([&] { return !lw::server::host_sender(server->state(), id); }, kWait));

  server_clock.advance(90s);
  relay->cut_after(R"("t":"registered")");
  relay->open();
  next_status<status::Registered>();
  next_status<status::Disconnected>();
  relay->open();
  next_status<status::Registered>();
  // The server reads a host's texts in order: once a later viewer has its
  // challenge, what the host sent before it is handled.
  auto later = challenged("10.1.0.3");

  EXPECT_EQ(audited_failures(), (std::multimap<std::uint32_t, std::string>{{relayed.sid, "10.1.0.1"},
                                                                          {direct.sid, "10.1.0.2"}}));
  EXPECT_EQ(relay->cuts(), 2);
}

}  // namespace
}  // namespace lw::host
