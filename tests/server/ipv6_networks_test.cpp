// Per-address limits against IPv6 clients, through a real server listening
// on [::] in a network namespace the test makes itself, whose loopback holds
// addresses of two /64 networks: the addresses of one /64 share one window
// (new hosts, viewers' attempts, unproven connections), and an IPv4 client
// of the same listener counts, and is named, as its IPv4 address.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "support/server/logged_lines.h"
#include "support/server/peers.h"
#include "support/server/test_server.h"

namespace lw::server {
namespace {

using nlohmann::json;
using test::WsClient;

// Addresses of the first /64 and one of the second.
std::string in_first(int n) { return "2001:db8:1:1::" + std::to_string(10 + n); }
const std::string kSecond = "2001:db8:1:2::10";
constexpr int kFirstAddresses = 11;

// Runs `fn` on a thread of a network namespace of its own, with loopback up
// and the test's IPv6 addresses on it; the threads it starts (the server's
// loops, the clients' I/O) are there too. An error when no namespace can be
// made (the test skips).
std::string run_in_own_network(const std::function<void()>& fn) {
  std::string failure;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "cannot make a network namespace (needs root or CAP_SYS_ADMIN)";
      return;
    }
    std::string setup = "ip link set lo up";
    for (int n = 0; n < kFirstAddresses; ++n) setup += " && ip -6 addr add " + in_first(n) + "/64 dev lo nodad";
    setup += " && ip -6 addr add " + kSecond + "/64 dev lo nodad";
    // The child is forked from this thread, so it is in the namespace too.
    if (std::system((setup + " >/dev/null 2>&1").c_str()) != 0) {
      failure = "cannot set up the namespace's addresses";
      return;
    }
    fn();
  }).join();
  return failure;
}

#define LW_OWN_NETWORK_OR_SKIP(body)                                  \
  if (auto failure = run_in_own_network(body); !failure.empty()) \
  GTEST_SKIP() << "skipped: " << failure

test::TestServer server_on_all_addresses(std::size_t unproven_per_address = 64, std::size_t unproven_per_56 = 128) {
  // A clock that stands still: every attempt falls in one minute's window
  // however slowly the test runs.
  static const ManualClock still;
  auto o = test::TestServer::defaults();
  o.listen = "[::]:0";
  o.clock = &still;
  o.unproven.per_address = unproven_per_address;
  o.unproven.per_56 = unproven_per_56;
  return test::TestServer(o);
}

json register_from(const std::string& from, std::uint16_t port, std::unique_ptr<WsClient>& ws) {
  auto connected = WsClient::connect_from(from, from.find(':') == std::string::npos ? "127.0.0.1" : "::1", port,
                                          "/ws/host");
  if (!connected) return json{{"connect", connected.error()}};
  ws = std::move(*connected);
  ws->send_text(test::register_message(""));
  return test::as_json(ws->recv());
}

json viewer_from(const std::string& from, std::uint16_t port, const std::string& id) {
  auto to = from.find(':') == std::string::npos ? "127.0.0.1" : "::1";
  auto ws = WsClient::connect_from(from, to, port, "/ws/viewer");
  if (!ws) return json{{"connect", ws.error()}};
  (*ws)->send_text(json{{"t", "connect"}, {"id", id}}.dump());
  return test::as_json((*ws)->recv());
}

// Eleven addresses of one /64 asking two new ids each get 20 in all, as one
// address would; an address of another /64 still gets one.
TEST(Ipv6Networks, NewHostsAreCountedPerSlash64) {
  LW_OWN_NETWORK_OR_SKIP([] {
    auto server = server_on_all_addresses();
    // All at once: a new id is answered once it is saved, and saves are shared.
    std::vector<std::unique_ptr<WsClient>> held;
    for (int i = 0; i < 2 * kFirstAddresses; ++i) {
      auto ws = WsClient::connect_from(in_first(i / 2), "::1", server.port(), "/ws/host");
      ASSERT_TRUE(ws) << ws.error();
      held.push_back(std::move(*ws));
    }
    for (auto& ws : held) ws->send_text(test::register_message(""));
    int registered = 0;
    for (auto& ws : held) registered += test::as_json(ws->recv()).value("t", "") == "registered";
    EXPECT_EQ(registered, 20);
    std::unique_ptr<WsClient> other;
    EXPECT_EQ(register_from(kSecond, server.port(), other).value("t", ""), "registered");
  });
}

// Viewers' attempts from eleven addresses of one /64 share its 20 a minute.
// IPv4 clients of the same listener are named by their IPv4 address and each
// has a window of its own.
TEST(Ipv6Networks, ViewersAttemptsAreCountedPerSlash64AndIpv4AsItself) {
  LW_OWN_NETWORK_OR_SKIP([] {
    auto server = server_on_all_addresses();
    std::unique_ptr<WsClient> host_ws;
    auto reg = register_from("127.0.0.1", server.port(), host_ws);
    ASSERT_EQ(reg.value("t", ""), "registered") << reg;
    const std::string id = reg["id"];
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(viewer_from(in_first(i % kFirstAddresses), server.port(), "999999").value("t", ""), "error");
    }
    EXPECT_EQ(viewer_from(in_first(3), server.port(), id),
              (json{{"t", "error"}, {"message", "Too many connection attempts. Wait a minute and try again."}}));

    // 20 misses from 127.0.0.1, and yet one from 127.0.0.2 reaches the host.
    for (int i = 0; i < 20; ++i) viewer_from("127.0.0.1", server.port(), "999999");
    auto to = WsClient::connect_from("127.0.0.2", "127.0.0.1", server.port(), "/ws/viewer");
    ASSERT_TRUE(to) << to.error();
    (*to)->send_text(json{{"t", "connect"}, {"id", id}}.dump());
    auto incoming = test::as_json(host_ws->recv());
    EXPECT_EQ(incoming.value("ip", ""), "127.0.0.2") << incoming;
    std::lock_guard lock(server.state().known->mutex());
    EXPECT_EQ(server.state().known->table().at(id).last_ip, "127.0.0.1");
  });
}

// An address of a /64 whose other addresses keep its share of unproven
// connections is turned away at once; another /64 is not.
TEST(Ipv6Networks, UnprovenConnectionsAreCountedPerSlash64) {
  LW_OWN_NETWORK_OR_SKIP([] {
    auto server = server_on_all_addresses(2);
    auto a = WsClient::connect_from(in_first(0), "::1", server.port(), "/ws/host");
    auto b = WsClient::connect_from(in_first(1), "::1", server.port(), "/ws/host");
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(WsClient::connect_from(in_first(2), "::1", server.port(), "/ws/host"));
    EXPECT_TRUE(WsClient::connect_from(kSecond, "::1", server.port(), "/ws/host"));
  });
}

// The /64s of one /56 keep its share of unproven connections together: an
// address of another /64 in it is turned away once the first /64's keep the
// rest, and the log names the /56.
TEST(Ipv6Networks, UnprovenConnectionsAreCountedPerSlash56Too) {
  test::LoggedLines logged;
  LW_OWN_NETWORK_OR_SKIP([&] {
    auto server = server_on_all_addresses(2, 3);
    auto a = WsClient::connect_from(in_first(0), "::1", server.port(), "/ws/host");
    auto b = WsClient::connect_from(in_first(1), "::1", server.port(), "/ws/host");
    auto c = WsClient::connect_from(kSecond, "::1", server.port(), "/ws/host");
    ASSERT_TRUE(a && b && c);
    EXPECT_FALSE(WsClient::connect_from(kSecond, "::1", server.port(), "/ws/host"));
  });
  EXPECT_EQ(logged.count("connections refused: 2001:db8:1::/56 keeps 3 unproven connections, its most"), 1u)
      << logged.text();
}

}  // namespace
}  // namespace lw::server
