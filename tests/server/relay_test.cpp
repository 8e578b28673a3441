// The host and viewer roads through a real server on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "server/audit.h"
#include "server/known_hosts.h"
#include "support/server/http_client.h"
#include "support/server/logged_lines.h"
#include "support/server/peers.h"
#include "support/server/test_server.h"
#include "support/threads.h"
#include "support/wait_for.h"

namespace lw::server {
namespace {

using nlohmann::json;
using test::TestHost;
using test::TestViewer;
using test::WsClient;
using namespace std::chrono_literals;

std::string events(const std::filesystem::path& data_dir) {
  auto entries = read_audit(data_dir / "audit.log", 1000);
  std::string out;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    out += it->event + (it->sid ? "#" + std::to_string(*it->sid) : "") + "(" + it->ip + "," + it->detail + ") ";
  }
  return out;
}

// The audit entries are written just after the messages a test waits for, so
// wait until `needle` shows up (or give up).
std::string events_with(const std::filesystem::path& data_dir, const std::string& needle) {
  std::string ev;
  test::wait_for([&] {
    ev = events(data_dir);
    return ev.find(needle) != std::string::npos;
  });
  return ev;
}

std::string frame_for(std::uint32_t sid, const std::string& payload) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((sid >> (8 * i)) & 0xff);
  return out + payload;
}

// A viewer connected to `host`, its sid as the host saw it in incoming.
std::pair<TestViewer, std::uint32_t> viewer_for(test::TestServer& server, TestHost& host, const std::string& id) {
  auto v = TestViewer::connect(server.port(), id);
  auto incoming = host.next();
  EXPECT_EQ(incoming.value("t", ""), "incoming") << incoming;
  EXPECT_EQ(incoming.value("ip", ""), "127.0.0.1");
  return {std::move(v), incoming.value("sid", 0u)};
}

// A viewer the host has admitted.
std::pair<TestViewer, std::uint32_t> admitted_viewer(test::TestServer& server, TestHost& host) {
  auto [v, sid] = viewer_for(server, host, host.id);
  host.ws->send_text(json{{"t", "accept"}, {"sid", sid}, {"width", 800}, {"height", 600}, {"name", "pc"}, {"os", "x"}}.dump());
  EXPECT_EQ(v.next().value("t", ""), "accepted");
  return {std::move(v), sid};
}

// The server's own waits: a handshake over several hops must never race a
// shortened deadline on a loaded machine. The waits themselves are tested below
// with servers of their own.
class Relay : public ::testing::Test {
 protected:
  static ServerOptions options(ManualClock& clock) {
    auto o = test::TestServer::defaults();
    o.clock = &clock;
    return o;
  }

  std::pair<TestViewer, std::uint32_t> viewer_for(TestHost& host, const std::string& id) {
    return lw::server::viewer_for(server, host, id);
  }
  std::pair<TestViewer, std::uint32_t> admitted_viewer(TestHost& host) {
    return lw::server::admitted_viewer(server, host);
  }

  test::LoggedLines logged;  // before the server, which logs into it
  ManualClock clock;
  test::TestServer server{options(clock)};
};

TEST_F(Relay, HostRegistration) {
  auto fresh = TestHost::connect(server.port());
  EXPECT_EQ(fresh.id.size(), 9u);
  auto own = TestHost::connect(server.port(), "000123");
  EXPECT_EQ(own.id, "000123");

  struct Case {
    std::string first_message;
    std::string error;
    bool bare_close;
  };
  for (const auto& c : std::vector<Case>{
           {test::register_message("000123", test::test_device_key('b')),
            "This ID belongs to another device. Delete your config to get a new ID.", true},
           {test::register_message("12345"), "invalid id format", true},
           {test::register_message("", "short"), "device key too short", true},
           {test::register_message("") + " x", "expected register", false},
           {R"({"t":"ping"})", "expected register", false},
           {"not json", "expected register", false},
       }) {
    auto ws = *WsClient::connect(server.port(), "/ws/host");
    ws->send_text(c.first_message);
    auto reply = test::as_json(ws->recv());
    EXPECT_EQ(reply, (json{{"t", "error"}, {"message", c.error}})) << c.first_message;
    EXPECT_TRUE(ws->recv().is_closed()) << c.first_message;
    if (c.bare_close) {
      EXPECT_TRUE(ws->got_bare_close());
    }
  }

  // A first message larger than any register is not read at all; after the
  // register, a host's messages may be large (see BadInputLeavesTheServerServing).
  auto big = *WsClient::connect(server.port(), "/ws/host");
  big->send_text(test::register_message("", test::test_device_key(), std::string(20 * 1024, 'n')));
  EXPECT_TRUE(big->recv().is_closed());

  // Only the two accepted registrations were audited.
  std::vector<AuditEntry> entries;
  test::wait_for([&] {
    entries = read_audit(server.data_dir() / "audit.log", 100);
    return entries.size() >= 2;
  });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].event, "host_online");
  EXPECT_EQ(entries[0].detail, "Test PC (Linux) v0.1.0");
}

// What a host chooses reaches the server's log cut as in the audit: a name as
// long as a first message allows, of characters the log writes four bytes
// wide, still makes a short line.
TEST_F(Relay, PeerTextsAreCutInTheServersLog) {
  auto ws = *WsClient::connect(server.port(), "/ws/host");
  ws->send_text(json{{"t", "register"},
                     {"id", nullptr},
                     {"key", test::test_device_key()},
                     {"name", std::string(7800, '\\')},
                     {"os", std::string(100, '\n')},
                     {"version", std::string(40, '\x01')}}
                    .dump());
  ASSERT_EQ(test::as_json(ws->recv()).value("t", ""), "registered");
  ws->close();
  EXPECT_TRUE(ws->recv().is_closed());
  ASSERT_TRUE(test::wait_for([&] { return logged.count("host offline") == 1; }));
  ASSERT_EQ(logged.count("host online"), 1u);
  std::string escaped;
  for (int i = 0; i < 64; ++i) escaped += "\\x5c";
  for (const auto& line : logged.lines()) {
    EXPECT_LE(line.size(), 4096u) << line.substr(0, 200);
    if (line.starts_with("host online")) {
      EXPECT_TRUE(line.ends_with("name=" + escaped)) << line.substr(0, 200);
    }
  }
}

TEST_F(Relay, ViewerRoadBothWays) {
  auto host = TestHost::connect(server.port(), "123456789");
  auto [viewer, sid] = viewer_for(host, "123 456-789");

  // Before admission: input and frames are dropped, the challenge and auth pass.
  viewer.ws->send_text(R"({"t":"mouse_move","x":1,"y":2})");
  host.ws->send_binary(frame_for(sid, "early"));
  host.ws->send_text(json{{"t", "to_viewer"}, {"sid", sid}, {"msg", {{"t", "clipboard"}, {"text", "early"}}}}.dump());
  host.ws->send_text(json{{"t", "challenge"}, {"sid", sid}, {"salt", "s"}, {"nonce", "n"}, {"two_factor", true}, {"x", 1}}.dump());
  EXPECT_EQ(viewer.ws->recv_text(), R"({"t":"challenge","salt":"s","nonce":"n","two_factor":true})");
  viewer.ws->send_text(R"({"t":"auth","proof":"p","extra":[1]})");
  viewer.ws->send_text(R"({"t":"auth","proof":"again"})");  // one answer per challenge: dropped
  EXPECT_EQ(host.ws->recv_text(), R"({"t":"auth","sid":)" + std::to_string(sid) + R"(,"proof":"p","second_factor_proof":null})");

  host.ws->send_text(json{{"t", "accept"}, {"sid", sid}, {"width", 800}, {"height", 600}, {"name", "pc"}, {"os", "x"}}.dump());
  EXPECT_EQ(viewer.ws->recv_text(), R"({"t":"accepted","width":800,"height":600,"name":"pc","os":"x"})");

  // Admitted: both ways, written anew by the server.
  viewer.ws->send_text(R"({"y":2,"x":1,"t":"mouse_move","junk":true})");
  EXPECT_EQ(host.ws->recv_text(), R"({"t":"from_viewer","sid":)" + std::to_string(sid) + R"(,"msg":{"t":"mouse_move","x":1,"y":2}})");
  viewer.ws->send_text(R"({"t":"auth","proof":"late"})");  // no longer read as control
  viewer.ws->send_text(R"({"t":"no_such_thing"})");
  viewer.ws->send_binary("viewer bytes are ignored");
  viewer.ws->send_text(R"({"t":"ack","seq":7})");
  EXPECT_EQ(host.ws->recv_text(), R"({"t":"from_viewer","sid":)" + std::to_string(sid) + R"(,"msg":{"t":"ack","seq":7}})");

  host.ws->send_text(json{{"t", "to_viewer"}, {"sid", sid}, {"msg", {{"text", "hi"}, {"t", "clipboard"}, {"z", 0}}}}.dump());
  EXPECT_EQ(viewer.ws->recv_text(), R"({"t":"host","msg":{"t":"clipboard","text":"hi"}})");

  host.ws->send_binary(frame_for(sid, ""));           // a sid without payload
  host.ws->send_binary(frame_for(sid + 1000, "xx"));  // nobody's session
  host.ws->send_binary("\x01");
  host.ws->send_binary(frame_for(sid, std::string("\x01frame\0bytes", 12)));
  auto frame = viewer.ws->recv();
  ASSERT_TRUE(frame.is_binary());
  EXPECT_EQ(frame.data, std::string("\x01frame\0bytes", 12));

  viewer.ws->close();
  EXPECT_EQ(host.next(), (json{{"t", "viewer_left"}, {"sid", sid}}));
  auto s = std::to_string(sid);
  // host_online is written just after registered went out, so a viewer may
  // come in before it; the session's own entries are in order.
  auto ev = events_with(server.data_dir(), "viewer disconnected");
  const std::string online = "host_online(127.0.0.1,Test PC (Linux) v0.1.0) ";
  ASSERT_NE(ev.find(online), std::string::npos) << ev;
  ev.erase(ev.find(online), online.size());
  EXPECT_EQ(ev, ("connect_attempt#" + s + "(127.0.0.1,) session_start#" + s + "(127.0.0.1,password accepted) session_end#" +
                    s + "(127.0.0.1,viewer disconnected) "));
}

TEST_F(Relay, HostRejectsAndCloses) {
  auto host = TestHost::connect(server.port());
  auto [rejected, sid1] = viewer_for(host, host.id);
  host.ws->send_text(json{{"t", "reject"}, {"sid", sid1}, {"reason", "Wrong password"}}.dump());
  EXPECT_EQ(rejected.next(), (json{{"t", "rejected"}, {"reason", "Wrong password"}}));
  EXPECT_TRUE(rejected.ws->recv().is_closed());
  EXPECT_TRUE(rejected.ws->got_bare_close());

  auto [closed, sid2] = admitted_viewer(host);
  // A close for another host's sid, or a sid that is gone, changes nothing.
  host.ws->send_text(json{{"t", "close"}, {"sid", sid1}, {"reason", "x"}}.dump());
  host.ws->send_text(json{{"t", "close"}, {"sid", sid2}, {"reason", "Host ended the session"}}.dump());
  EXPECT_EQ(closed.next(), (json{{"t", "closed"}, {"reason", "Host ended the session"}}));
  // The viewer's connection ends quietly: no "Authentication timed out" after closed.
  closed.ws->send_text(R"({"t":"ack","seq":1})");
  EXPECT_TRUE(closed.ws->recv().is_closed());
  EXPECT_TRUE(host.next(300ms).is_null());  // no viewer_left for a session the host ended

  auto s1 = std::to_string(sid1), s2 = std::to_string(sid2);
  auto ev = events_with(server.data_dir(), "Host ended the session");
  EXPECT_NE(ev.find("auth_failed#" + s1 + "(127.0.0.1,Wrong password)"), std::string::npos) << ev;
  EXPECT_NE(ev.find("session_end#" + s2 + "(127.0.0.1,Host ended the session)"), std::string::npos) << ev;
  EXPECT_EQ(ev.find("viewer disconnected"), std::string::npos) << ev;
}

TEST_F(Relay, HostDepartureTellsItsViewers) {
  auto host = TestHost::connect(server.port());
  auto [a, sid_a] = admitted_viewer(host);
  auto [b, sid_b] = viewer_for(host, host.id);
  host.ws->close();
  for (auto* v : {&a, &b}) {
    EXPECT_EQ(v->next(), (json{{"t", "closed"}, {"reason", "Partner went offline"}}));
    EXPECT_TRUE(v->ws->recv().is_closed());
  }
  auto ev = events_with(server.data_dir(), "host_offline");
  EXPECT_NE(ev.find("session_end#" + std::to_string(sid_a) + "(,host went offline)"), std::string::npos) << ev;
  EXPECT_NE(ev.find("session_end#" + std::to_string(sid_b) + "(,host went offline)"), std::string::npos) << ev;
  EXPECT_NE(ev.find("host went offline) host_offline(127.0.0.1,)"), std::string::npos) << ev;
}

TEST_F(Relay, ReconnectReplacesTheOldConnection) {
  auto first = TestHost::connect(server.port(), "555555");
  auto [viewer, sid] = viewer_for(first, "555555");
  auto second = TestHost::connect(server.port(), "555555");
  EXPECT_TRUE(viewer.ws->recv().is_closed());  // a bare close, no closed message
  EXPECT_TRUE(viewer.ws->got_bare_close());
  EXPECT_TRUE(first.ws->recv().is_closed());
  // The old connection's end does not take the new one offline.
  auto [v2, sid2] = viewer_for(second, "555555");
  EXPECT_GT(sid2, sid);
  auto ev = events_with(server.data_dir(), "host_offline");
  EXPECT_NE(ev.find("host_offline"), std::string::npos) << ev;
}

TEST_F(Relay, ViewerRefusals) {
  auto host = TestHost::connect(server.port());
  struct Case {
    std::string first_message;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"t":"auth","proof":"p"})", "expected connect"},
           {R"({"t":"connect","id":"1"} x)", "expected connect"},
           {R"({"t":"hello"})", "expected connect"},
           {R"({"t":"connect","id":"---"})",
            "Partner not found on this server. Check the ID, and that the partner's Lanternwick is open and shows "
            "Ready on the same network or server."},
       }) {
    auto ws = *WsClient::connect(server.port(), "/ws/viewer");
    ws->send_text(c.first_message);
    EXPECT_EQ(test::as_json(ws->recv()), (json{{"t", "error"}, {"message", c.error}})) << c.first_message;
    EXPECT_TRUE(ws->recv().is_closed());
    EXPECT_TRUE(ws->got_bare_close());
  }
  EXPECT_TRUE(host.next(200ms).is_null());  // the host heard of none of them
}

TEST_F(Relay, AttemptLimitPerAddress) {
  auto host = TestHost::connect(server.port());
  // One attempt was used above only if a viewer connected; use 19 misses and one hit.
  for (int i = 0; i < 19; ++i) {
    auto v = TestViewer::connect(server.port(), "999999");
    EXPECT_EQ(v.next().value("t", ""), "error");
  }
  auto [ok, sid] = viewer_for(host, host.id);
  auto refused = TestViewer::connect(server.port(), host.id);
  EXPECT_EQ(refused.next(), (json{{"t", "error"}, {"message", "Too many connection attempts. Wait a minute and try again."}}));
  clock.advance(60s);
  auto [again, sid2] = viewer_for(host, host.id);
  EXPECT_NE(sid, sid2);
}

// Sends each register message on a socket of its own, all at once (a new id
// is answered once it is saved, and saves of one second are shared); the
// replies in order.
std::vector<json> register_at_once(std::uint16_t port, const std::vector<std::string>& messages) {
  std::vector<std::unique_ptr<WsClient>> sockets;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto ws = WsClient::connect(port, "/ws/host");
    if (!ws) return {};
    sockets.push_back(std::move(*ws));
  }
  for (std::size_t i = 0; i < messages.size(); ++i) sockets[i]->send_text(messages[i]);
  std::vector<json> replies;
  for (auto& ws : sockets) replies.push_back(test::as_json(ws->recv()));
  return replies;
}

TEST_F(Relay, NewHostsPerAddressAreLimited) {
  const std::string too_many = "Too many new hosts from this address; try again in a minute.";
  // A known id coming back with its key is not counted among them.
  for (int i = 0; i < 5; ++i) TestHost::connect(server.port(), "246810");
  // 19 more ids the server did not know, asked for or assigned.
  std::vector<std::string> nineteen;
  for (int i = 0; i < 19; ++i) nineteen.push_back(test::register_message(i % 2 ? "" : std::to_string(300000 + i)));
  for (const auto& reply : register_at_once(server.port(), nineteen)) EXPECT_EQ(reply.value("t", ""), "registered") << reply;
  for (const auto& first : {test::register_message(""), test::register_message("777777")}) {
    auto ws = *WsClient::connect(server.port(), "/ws/host");
    ws->send_text(first);
    ASSERT_EQ(test::as_json(ws->recv()), (json{{"t", "error"}, {"message", too_many}, {"retry_after", 60}})) << first;
    EXPECT_TRUE(ws->recv().is_closed()) << first;
  }
  EXPECT_EQ(TestHost::connect(server.port(), "246810").id, "246810");
  {
    std::lock_guard lock(server.state().known->mutex());
    EXPECT_EQ(server.state().known->table().size(), 20u);
  }
  clock.advance(60s);
  EXPECT_EQ(TestHost::connect(server.port(), "777777").id, "777777");
}

// Each check waits for a shortened deadline to pass; none needs anything to
// happen before one, except the one admission, which has a generous margin.
TEST(RelayTimeouts, SilentPeersAreDropped) {
  auto o = test::TestServer::defaults();
  o.timeouts.host_first_message = 200ms;
  o.timeouts.viewer_first_message = 200ms;
  test::TestServer server(o);
  // A host that never registers and a viewer that never connects are dropped without a word.
  auto silent_host = *WsClient::connect(server.port(), "/ws/host");
  silent_host->send_binary("not text");
  EXPECT_TRUE(silent_host->recv().is_closed());
  auto silent_viewer = *WsClient::connect(server.port(), "/ws/viewer");
  EXPECT_TRUE(silent_viewer->recv().is_closed());
}

TEST(RelayTimeouts, OnlyAPendingViewerTimesOut) {
  auto o = test::TestServer::defaults();
  o.timeouts.viewer_auth = 5s;  // the admission below, over several hops, comes well before it on a busy machine
  test::TestServer server(o);
  auto host = TestHost::connect(server.port());
  auto [admitted, sid1] = admitted_viewer(server, host);

  // A viewer that never gets admitted hears "Authentication timed out".
  auto [viewer, sid] = viewer_for(server, host, host.id);
  EXPECT_EQ(viewer.next(), (json{{"t", "error"}, {"message", "Authentication timed out"}}));
  EXPECT_TRUE(viewer.ws->recv().is_closed());
  EXPECT_EQ(host.next(), (json{{"t", "viewer_left"}, {"sid", sid}}));
  auto s = std::to_string(sid);
  auto ev = events_with(server.data_dir(), "#" + s + "(127.0.0.1,viewer disconnected)");
  EXPECT_NE(ev.find("connect_attempt#" + s + "(127.0.0.1,) session_end#" + s + "(127.0.0.1,viewer disconnected)"),
            std::string::npos)
      << ev;

  // The admitted viewer, connected earlier, is past its deadline and still in session.
  EXPECT_TRUE(admitted.ws->recv(100ms).timed_out());
  admitted.ws->send_text(R"({"t":"refresh"})");
  EXPECT_EQ(host.next(), (json{{"t", "from_viewer"}, {"sid", sid1}, {"msg", {{"t", "refresh"}}}}));
}

TEST_F(Relay, BadInputLeavesTheServerServing) {
  auto host = TestHost::connect(server.port());
  auto [viewer, sid] = admitted_viewer(host);
  for (std::string bad : {"{", "[]", R"({"t":"warp"})", R"({"t":"to_viewer","sid":1,"msg":{"t":"nope"}})",
                          R"({"t":"accept","sid":-1})"}) {
    host.ws->send_text(bad);
  }
  host.ws->send_text(R"({"t":"register","id":null,"key":"x","name":"","os":"","version":""})");  // ignored
  host.ws->send_text(R"({"t":"ping"})");
  EXPECT_EQ(host.next(), (json{{"t", "pong"}}));

  // A host may send large messages; a viewer may not.
  std::string big(2u << 20, 'x');
  host.ws->send_binary(frame_for(sid, big));
  auto got = viewer.ws->recv();
  EXPECT_TRUE(got.is_binary());
  EXPECT_EQ(got.data.size(), big.size());
  viewer.ws->send_text(R"({"t":"clipboard","text":")" + big + R"("})");
  EXPECT_TRUE(viewer.ws->recv().is_closed());
  EXPECT_EQ(host.next(), (json{{"t", "viewer_left"}, {"sid", sid}}));

  // Others are still served.
  auto [other, sid2] = admitted_viewer(host);
  other.ws->send_text(R"({"t":"refresh"})");
  EXPECT_EQ(host.ws->recv_text(), R"({"t":"from_viewer","sid":)" + std::to_string(sid2) + R"(,"msg":{"t":"refresh"}})");
}

TEST(RelayPing, IdleSocketsArePinged) {
  auto o = test::TestServer::defaults();
  o.timeouts.ping_interval = 100ms;
  test::TestServer server(o);
  auto host = TestHost::connect(server.port());
  EXPECT_TRUE(test::wait_for([&] { return host.ws->pings() >= 3; })) << host.ws->pings() << " pings";
  EXPECT_TRUE(host.ws->recv(100ms).timed_out());  // nothing else came, and the socket is open
}

// A viewer's socket moves to its host's loop once it names the host; with two
// loops the viewer, accepted right after its host, starts on the other one.
// There it goes on being written, read and pinged.
TEST(RelayPing, ViewerMovedToItsHostsLoopIsStillServed) {
  auto o = test::TestServer::defaults();
  o.threads = 2;
  o.timeouts.ping_interval = 100ms;
  test::TestServer server(o);
  auto host = TestHost::connect(server.port());
  auto [viewer, sid] = admitted_viewer(server, host);
  json clip = {{"t", "clipboard"}, {"text", "x"}};
  host.ws->send_text(json{{"t", "to_viewer"}, {"sid", sid}, {"msg", clip}}.dump());
  EXPECT_EQ(viewer.next(), (json{{"t", "host"}, {"msg", clip}}));
  host.ws->send_binary(frame_for(sid, "tile"));
  auto tile = viewer.ws->recv();
  EXPECT_TRUE(tile.is_binary());
  EXPECT_EQ(tile.data, "tile");
  viewer.ws->send_text(R"({"t":"refresh"})");
  EXPECT_EQ(host.next(), (json{{"t", "from_viewer"}, {"sid", sid}, {"msg", {{"t", "refresh"}}}}));
  EXPECT_TRUE(test::wait_for([&] { return viewer.ws->pings() >= 3; })) << viewer.ws->pings() << " pings";
  EXPECT_TRUE(viewer.ws->recv(100ms).timed_out());  // nothing else came, and the socket is open
}

// A server stopped at once, with no grace for its connections to end, while
// a viewer whose socket moved to its host's loop is still connected: every
// connection goes before any loop does (AddressSanitizer sees the rest).
TEST(RelayStop, StoppedWithoutGraceWhileAMovedViewerIsConnected) {
  auto o = test::TestServer::defaults();
  o.threads = 2;
  o.timeouts.stop_grace = 0ms;
  test::TestServer server(o);
  // Connections take the loops in turn: this request takes the first, the
  // host the second, and the viewer starts on the first and moves to the
  // second, the loop destroyed last.
  EXPECT_EQ(test::http_request(server.port(), "GET", "/healthz").body, "ok");
  auto host = TestHost::connect(server.port());
  auto [viewer, sid] = admitted_viewer(server, host);
  json clip = {{"t", "clipboard"}, {"text", "x"}};
  host.ws->send_text(json{{"t", "to_viewer"}, {"sid", sid}, {"msg", clip}}.dump());
  EXPECT_EQ(viewer.next(), (json{{"t", "host"}, {"msg", clip}}));
  server.stop();
  EXPECT_EQ(server.server().held().connections, 0u);
}

// A server stopped without grace while a connection's loop is held between a
// request's read and its answer, with an admin request right behind it on the
// same connection. The loop's thread ends with the admin request still to be
// read from its queue, so the stop's own thread reads it after the admin
// workers have been closed: it is refused there and its connection ends on its
// loop, before any loop goes (AddressSanitizer sees the rest).
TEST(ServerStop, AnAdminRequestReadAfterTheAdminWorkersStoppedIsRefused) {
  std::promise<void> held;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  auto o = test::TestServer::defaults();
  o.threads = 2;
  o.timeouts.stop_grace = 0ms;
  o.on_request_read = [&] {
    if (!first.exchange(false)) return;
    held.set_value();
    released.wait_for(30s);
  };
  test::TestServer server(o);
  // The first connection takes the first loop, the one the stop stops first.
  test::RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n"
                        "GET /api/sessions HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " +
                        server.admin_token() + "\r\n\r\n"));
  ASSERT_EQ(held.get_future().wait_for(30s), std::future_status::ready);
  // The other loop's thread ending shows that the stop has told every loop to
  // stop, the held one first: released now, it answers and returns to a
  // stopped loop.
  const auto threads = test::thread_names().size();
  std::thread stopping([&] { server.stop(); });
  EXPECT_TRUE(test::wait_for([&] { return test::thread_names().size() <= threads; }, 30s));
  release.set_value();
  stopping.join();
  EXPECT_EQ(server.server().held().connections, 0u);
}

// Behind a proxy that adds the address it saw to the client's own header (or
// adds a header line of its own after the client's), the client's word before
// it names nobody: not to the host, not to the limit.
TEST(RelayProxy, ForwardedAddressIsTheOneTheProxyAdded) {
  using Forwarded = test::HttpHeaders (*)(int);
  const std::vector<std::pair<const char*, Forwarded>> proxies = {
      {"appends to the header",
       [](int n) { return test::HttpHeaders{{"X-Forwarded-For", "10.0.0." + std::to_string(n) + ", 203.0.113.7"}}; }},
      {"adds a line of its own",
       [](int n) {
         return test::HttpHeaders{{"X-Forwarded-For", "10.0.0." + std::to_string(n)},
                                  {"X-Forwarded-For", "203.0.113.7"}};
       }},
  };
  for (const auto& [proxy, forwarded] : proxies) {
    SCOPED_TRACE(proxy);
    ManualClock clock;  // standing still: all 30 attempts fall in one window
    auto o = test::TestServer::defaults();
    o.env = StateEnv{std::nullopt, std::string("1")};
    o.clock = &clock;
    test::TestServer server(o);
    auto host = TestHost::connect(server.port());
    auto ws = *WsClient::connect(server.port(), "/ws/viewer", forwarded(1));
    ws->send_text(json{{"t", "connect"}, {"id", host.id}}.dump());
    EXPECT_EQ(host.next().value("ip", ""), "203.0.113.7");
    for (int n = 2; n <= 30; ++n) {
      auto v = *WsClient::connect(server.port(), "/ws/viewer", forwarded(n));
      v->send_text(json{{"t", "connect"}, {"id", "999999"}}.dump());
      auto reply = test::as_json(v->recv());
      EXPECT_EQ(reply.value("message", "").starts_with("Too many connection attempts"), n > 20) << n << " " << reply;
    }
  }
}

// Behind a trusted proxy the forwarded element is an address or nothing:
// what the host is told, the limits and hosts.json name the address without
// its port, and anything else names the connection's own address.
TEST(RelayProxy, AForwardedElementIsAnAddressOrNothing) {
  ManualClock clock;  // standing still: all attempts fall in one window
  auto o = test::TestServer::defaults();
  o.env = StateEnv{std::nullopt, std::string("1")};
  o.clock = &clock;
  test::TestServer server(o);
  struct Case {
    std::string forwarded;
    std::string address;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{{"7.7.7.7:5555", "7.7.7.7"},
                                         {"<b>not-an-ip</b>", "127.0.0.1"},
                                         {"[2001:db8::1]:443", "2001:db8::1"},
                                         {std::string(7000, 'A'), "127.0.0.1"}}) {
    SCOPED_TRACE(c.forwarded.substr(0, 40));
    const test::HttpHeaders forwarded{{"X-Forwarded-For", c.forwarded}};
    const std::string id = std::to_string(800000 + n++);
    auto ws = *WsClient::connect(server.port(), "/ws/host", forwarded);
    ws->send_text(test::register_message(id));
    ASSERT_EQ(test::as_json(ws->recv()).value("t", ""), "registered");
    TestHost host{std::move(ws), id};
    auto viewer = *WsClient::connect(server.port(), "/ws/viewer", forwarded);
    viewer->send_text(json{{"t", "connect"}, {"id", id}}.dump());
    EXPECT_EQ(host.next().value("ip", ""), c.address);
    std::lock_guard lock(server.state().known->mutex());
    EXPECT_EQ(server.state().known->table().at(id).last_ip, c.address);
  }
  // A proxy that writes its clients' ports gives each client one window, not
  // one per port: 7.7.7.7 had one attempt above.
  for (int port = 1; port <= 20; ++port) {
    auto v = *WsClient::connect(server.port(), "/ws/viewer", {{"X-Forwarded-For", "7.7.7.7:" + std::to_string(port)}});
    v->send_text(json{{"t", "connect"}, {"id", "999999"}}.dump());
    auto reply = test::as_json(v->recv());
    EXPECT_EQ(reply.value("message", "").starts_with("Too many connection attempts"), port == 20) << port << reply;
  }
  server.stop();
  for (const auto& [id, host] : parse_known_hosts(platform::read_file(server.data_dir() / "hosts.json").value_or(""))) {
    EXPECT_TRUE(host.last_ip == "7.7.7.7" || host.last_ip == "127.0.0.1" || host.last_ip == "2001:db8::1") << host.last_ip;
  }
}

}  // namespace
}  // namespace lw::server
