// The server behind the tunnel client that this program starts: while the
// stand-in tunnel client runs, a request from the tunnel's source (127.0.0.1)
// is counted by the visitor address that the tunnel's header names, so one
// visitor's sockets and registrations spend its own limits, not everyone's.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "core/clock.h"
#include "fake_tunnel.h"
#include "net/internet_exposure.h"
#include "platform/files.h"
#include "protocol/hashes.h"
#include "server/client_ip.h"
#include "support/server/peers.h"
#include "support/server/test_server.h"
#include "support/server/ws_client.h"
#include "support/temp_dir.h"

namespace lw::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lw::test::eventually;
using lw::test::WsClient;
using nlohmann::json;

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers visitor(const std::string& address) { return {{"CF-Connecting-IP", address}}; }

// A server whose tunnel flag the stand-in tunnel client sets while it runs.
class TunnelReach : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "bin");
    fs::create_directories(dir.path() / "fake");
    const std::string script = lw::test::fake_tunnel_script(dir.path() / "fake");
    ASSERT_TRUE(platform::write_file_atomic(dir.path() / "bin" / "cloudflared", script, 0755));
    ExposureOptions o;
    o.tunnel.sha256 = protocol::sha256_hex(script);
    o.tunnel.program_dir = dir.path() / "bin";
    o.tunnel.config_dir = dir.path() / "config";
    o.restart_pause = 100ms;
    o.tunnel_runs = runs;
    exposure = std::make_shared<InternetExposure>(o);

    auto so = lw::test::TestServer::defaults();
    // A clock that stands still: every registration falls in one minute's
    // window however slowly the test runs.
    so.clock = &still;
    so.unproven.per_address = 64;
    so.tunnel_runs = runs;
    server.emplace(so);
  }

  void TearDown() override { stop_tunnel_client(*exposure); }

  void start_tunnel() {
    start_internet_exposure(exposure);
    ASSERT_TRUE(eventually([&] { return runs->load(); })) << "the tunnel client never ran";
  }

  // Registers a new host through `connected`; its answer's "t" ("registered",
  // "error") or how the connection failed.
  static std::string register_on(Result<std::unique_ptr<WsClient>> connected, std::unique_ptr<WsClient>& held) {
    if (!connected) return "not connected: " + connected.error();
    held = std::move(*connected);
    held->send_text(lw::test::register_message(""));
    auto answer = lw::test::as_json(held->recv());
    if (answer.value("t", "") == "registered") registered_id = answer.value("id", "");
    return answer.value("t", answer.dump());
  }

  // Where the server last saw the host that registered last.
  std::string last_ip() {
    std::lock_guard lock(server->state().known->mutex());
    return server->state().known->table().at(registered_id).last_ip;
  }

  inline static std::string registered_id;
  const ManualClock still;
  lw::test::TempDir dir;
  std::shared_ptr<std::atomic<bool>> runs = std::make_shared<std::atomic<bool>>(false);
  SharedExposure exposure;
  std::optional<lw::test::TestServer> server;
};

// One visitor holds 64 idle sockets, as many as an address may keep waiting,
// and spends its 20 new ids: a host of another visitor still registers, and
// this PC's own host (on loopback, without the tunnel's header) too.
TEST_F(TunnelReach, OneVisitorSpendsOnlyItsOwnLimits) {
  start_tunnel();
  const std::uint16_t port = server->port();
  std::vector<std::unique_ptr<WsClient>> idle;
  for (int i = 0; i < 64; ++i) {
    auto ws = WsClient::connect(port, "/ws/host", visitor("192.0.2.10"));
    ASSERT_TRUE(ws) << "socket " << i << ": " << ws.error();
    idle.push_back(std::move(*ws));
  }
  EXPECT_FALSE(WsClient::connect(port, "/ws/host", visitor("192.0.2.10"))) << "a 65th waiting socket";

  std::unique_ptr<WsClient> other;
  EXPECT_EQ(register_on(WsClient::connect(port, "/ws/host", visitor("192.0.2.20")), other), "registered");
  EXPECT_EQ(last_ip(), "192.0.2.20");

  // The idle ones go; the visitor asks for 21 new ids at once and gets its 20
  // (a new id is answered once it is saved, and saves are shared).
  idle.clear();
  std::vector<std::unique_ptr<WsClient>> hosts;
  for (int i = 0; i < 21; ++i) {
    auto ws = WsClient::connect(port, "/ws/host", visitor("192.0.2.10"));
    ASSERT_TRUE(ws) << ws.error();
    hosts.push_back(std::move(*ws));
  }
  for (auto& ws : hosts) ws->send_text(lw::test::register_message(""));
  int registered = 0;
  for (auto& ws : hosts) registered += lw::test::as_json(ws->recv()).value("t", "") == "registered";
  EXPECT_EQ(registered, 20);
  std::unique_ptr<WsClient> own;
  EXPECT_EQ(register_on(WsClient::connect(port, "/ws/host"), own), "registered");
  EXPECT_EQ(last_ip(), "127.0.0.1");
}

// The header counts only from the tunnel's source while the tunnel runs, and
// a header there that names no one address is refused, never taken as the
// tunnel's own address.
TEST_F(TunnelReach, TheHeaderCountsOnlyFromTheRunningTunnel) {
  const std::uint16_t port = server->port();
  std::unique_ptr<WsClient> held;
  // No tunnel yet: a local program's header is its own word.
  ASSERT_EQ(register_on(WsClient::connect(port, "/ws/host", visitor("192.0.2.30")), held), "registered");
  EXPECT_EQ(last_ip(), "127.0.0.1");

  start_tunnel();
  // Another source than the tunnel's, as a LAN client would be.
  ASSERT_EQ(register_on(WsClient::connect_from("127.0.0.2", "127.0.0.1", port, "/ws/host", visitor("192.0.2.31")),
                        held),
            "registered");
  EXPECT_EQ(last_ip(), "127.0.0.2");

  const std::vector<Headers> unusable = {
      visitor("not-an-address"),
      visitor("192.0.2.1, 192.0.2.2"),
      visitor(""),
      {{"CF-Connecting-IP", "192.0.2.1"}, {"CF-Connecting-IP", "192.0.2.2"}},
  };
  for (const auto& headers : unusable) {
    EXPECT_FALSE(WsClient::connect(port, "/ws/host", headers)) << headers.back().second;
  }
  ASSERT_EQ(register_on(WsClient::connect(port, "/ws/host", visitor("2001:db8::7")), held), "registered");
  EXPECT_EQ(last_ip(), "2001:db8::7");

  // The tunnel stopped: the header is a local program's word again.
  stop_tunnel_client(*exposure);
  EXPECT_FALSE(runs->load());
  ASSERT_EQ(register_on(WsClient::connect(port, "/ws/host", visitor("192.0.2.32")), held), "registered");
  EXPECT_EQ(last_ip(), "127.0.0.1");
}

}  // namespace
}  // namespace lw::net
