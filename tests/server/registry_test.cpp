// The registry on a real state in a temp folder, with queues standing in for sockets.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <set>
#include <thread>

#include "protocol/codec.h"
#include "protocol/hashes.h"
#include <nlohmann/json.hpp>

#include "server/audit.h"
#include "server/host_connection.h"
#include "server/registry.h"
#include "support/server/peers.h"
#include "support/server/test_server.h"
#include "support/temp_dir.h"

namespace lw::server {
namespace {

const std::string kKey(64, 'k');

// Both halves of a registration, as a host connection makes them (without
// its wait for the save of a new id).
Result<Registration> register_host(RendezvousState& state, const RegisterRequest& req, SocketSender sender) {
  auto admitted = admit_host(state, req);
  if (!admitted.admitted()) return fail(admitted.refusal);
  return put_online(state, admitted.id, std::move(sender));
}

struct Queue {
  std::pair<SocketSender, SocketReceiver> q = socket_queue();
  SocketSender sender() const { return q.first; }
  // Everything queued so far, as "text:<json>", "binary:<bytes>" or "close".
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto item = q.second.try_recv()) {
      switch (item->kind) {
        case WsItem::Kind::Text: out.push_back("text:" + std::string(item->payload())); break;
        case WsItem::Kind::Binary: out.push_back("binary:" + std::string(item->payload())); break;
        case WsItem::Kind::Close: out.push_back("close"); break;
      }
    }
    return out;
  }
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = load_rendezvous_state(dir.path(), {}, clock);
    ASSERT_TRUE(s) << s.error();
    state = *s;
  }
  Registration reg(std::optional<std::string> id, const std::string& key, Queue& q) {
    auto r = register_host(*state, {id, key, "name", "os", "1.0", "10.0.0.1"}, q.sender());
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r.value_or({});
  }
  std::uint32_t open_session(const std::string& host, Queue& viewer) {
    return add_session(*state, Session{host, "10.0.0.9", viewer.sender(), state->now_unix(), false});
  }

  test::TempDir dir;
  ManualClock clock;
  std::shared_ptr<RendezvousState> state;
};

TEST_F(RegistryTest, RegistrationRulesAndRefusals) {
  Queue q;
  EXPECT_EQ(register_host(*state, {{}, std::string(31, 'k'), "", "", "", ""}, q.sender()).error(),
            "device key too short");
  for (std::string bad : {"12345", "1234567890123", "12345a", "１２３４５６"}) {
    EXPECT_EQ(register_host(*state, {bad, kKey, "", "", "", ""}, q.sender()).error(), "invalid id format") << bad;
  }
  EXPECT_EQ(reg("000123", std::string(32, 'k'), q).id, "000123");
  EXPECT_EQ(reg("123456789012", kKey, q).id, "123456789012");
  auto fresh = reg("", kKey, q);
  EXPECT_EQ(fresh.id.size(), 9u);
  EXPECT_GE(std::stoul(fresh.id), 100000000u);
  EXPECT_LE(std::stoul(fresh.id), 999999998u);
  EXPECT_EQ(register_host(*state, {"000123", kKey, "", "", "", ""}, q.sender()).error(),
            "This ID belongs to another device. Delete your config to get a new ID.");
  EXPECT_EQ(state->known->table().size(), 3u);
}

TEST_F(RegistryTest, KnownHostKeepsShortenedTextsAndTheHashOnly) {
  Queue q;
  std::string name;
  for (int i = 0; i < 70; ++i) name += "é";
  auto r = register_host(*state, {{}, kKey, name, "os", std::string(40, 'v'), "10.0.0.1"}, q.sender());
  ASSERT_TRUE(r);
  std::lock_guard lock(state->known->mutex());
  const auto& k = state->known->table().at(r->id);
  EXPECT_EQ(k.name.size(), 64u * 2);
  EXPECT_EQ(k.version, std::string(32, 'v'));
  EXPECT_EQ(k.key_hash, protocol::sha256_hex(kKey));
  EXPECT_EQ(k.last_ip, "10.0.0.1");
  EXPECT_EQ(k.last_seen, static_cast<std::uint64_t>(clock.unix_secs()));
}

TEST_F(RegistryTest, ReplacedConnectionLosesItsSessionsQuietly) {
  Queue old_host, new_host, viewer;
  auto first = reg("123456", kKey, old_host);
  EXPECT_EQ(first.conn, 1u);
  auto sid = open_session("123456", viewer);
  EXPECT_EQ(sid, 1u);
  auto second = reg("123456", kKey, new_host);
  EXPECT_EQ(second.conn, 2u);
  EXPECT_EQ(viewer.drain(), std::vector<std::string>{"close"});
  EXPECT_EQ(old_host.drain(), std::vector<std::string>{"close"});
  EXPECT_FALSE(state->live.sessions.count(sid));

  // The old connection's end leaves the new one online.
  auto sid2 = open_session("123456", viewer);
  EXPECT_TRUE(unregister_host(*state, "123456", first.conn).empty());
  EXPECT_TRUE(host_sender(*state, "123456"));
  EXPECT_TRUE(state->live.sessions.count(sid2));
}

// Two connections of one id going online at once: each hears its registered
// before anything else, the close of the one replaced among them.
TEST_F(RegistryTest, EveryConnectionHearsItsRegisteredFirst) {
  Queue first;
  reg("123456", kKey, first);
  const AdmittedRegistration admitted{"123456", std::nullopt, "name", "os", "1.0"};
  // registered{id}, with the connection's own token for its direct channels.
  auto is_registered = [](const std::string& item) {
    if (!item.starts_with("text:")) return false;
    auto m = protocol::decode_server_to_host(std::string_view(item).substr(5));
    const auto* r = m ? std::get_if<protocol::server_to_host::Registered>(&*m) : nullptr;
    return r && r->id == "123456" && r->direct_token && r->direct_token->size() == 64;
  };
  constexpr int kRounds = 3000;
  std::vector<Queue> queues(2 * kRounds);
  std::barrier both(2);
  auto go_online = [&](int side) {
    for (int round = 0; round < kRounds; ++round) {
      both.arrive_and_wait();
      start_host_connection(*state, admitted, "10.0.0.1", queues[2 * round + side].sender());
    }
  };
  {
    std::jthread other(go_online, 1);
    go_online(0);
  }
  for (std::size_t i = 0; i < queues.size(); ++i) {
    auto items = queues[i].drain();
    ASSERT_FALSE(items.empty()) << "connection " << i;
    ASSERT_TRUE(is_registered(items.front())) << "connection " << i << " heard first: " << items.front();
  }
}

TEST_F(RegistryTest, HostDepartureClosesItsViewers) {
  Queue host, v1, v2, v3;
  auto r = reg("123456", kKey, host);
  auto a = open_session("123456", v1);
  auto b = open_session("123456", v2);
  auto c = open_session("123456", v3);
  ASSERT_TRUE(remove_session(*state, c, std::nullopt));
  clock.advance(std::chrono::seconds(30));
  auto ended = unregister_host(*state, "123456", r.conn);
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::uint32_t>{a, b}));
  std::string closed = "text:" + protocol::encode(protocol::ServerToViewer{
                                     protocol::server_to_viewer::Closed{"Partner went offline"}});
  EXPECT_EQ(v1.drain(), (std::vector<std::string>{closed, "close"}));
  EXPECT_TRUE(v3.drain().empty());
  EXPECT_TRUE(host.drain().empty());
  EXPECT_FALSE(host_sender(*state, "123456"));
  std::lock_guard lock(state->known->mutex());
  EXPECT_EQ(state->known->table().at("123456").last_seen, static_cast<std::uint64_t>(clock.unix_secs()));
}

TEST_F(RegistryTest, SessionOwnershipAndActivation) {
  Queue host, other, viewer;
  reg("123456", kKey, host);
  reg("654321", kKey, other);
  auto sid = open_session("123456", viewer);
  EXPECT_FALSE(activate_session(*state, sid, "654321"));
  EXPECT_FALSE(remove_session(*state, sid, std::string("654321")));
  EXPECT_FALSE(challenge_session(*state, sid, "654321"));
  EXPECT_FALSE(take_auth_turn(*state, sid));  // no challenge yet
  EXPECT_TRUE(challenge_session(*state, sid, "123456"));
  EXPECT_TRUE(take_auth_turn(*state, sid));
  EXPECT_FALSE(take_auth_turn(*state, sid));  // one answer per challenge
  EXPECT_FALSE(active_session_sender(*state, sid, "123456"));
  clock.advance(std::chrono::seconds(5));
  auto act = activate_session(*state, sid, "123456");
  ASSERT_TRUE(act);
  EXPECT_EQ(act->viewer_ip, "10.0.0.9");
  EXPECT_TRUE(state->live.sessions.at(sid).active);
  EXPECT_TRUE(active_session_sender(*state, sid, "123456"));
  EXPECT_EQ(state->live.sessions.at(sid).started, static_cast<std::uint64_t>(clock.unix_secs()));
  auto removed = remove_session(*state, sid, std::string("123456"));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->active);
  EXPECT_TRUE(state->live.online_hosts.at("123456").sids.empty());
}

TEST_F(RegistryTest, SidNumberingWrapsAndSkipsLiveSessions) {
  Queue viewer;
  EXPECT_EQ(open_session("123456", viewer), 1u);  // stored although the host is offline
  EXPECT_EQ(open_session("123456", viewer), 2u);
  {
    std::lock_guard lock(state->live_mu);
    state->live.next_sid = UINT32_MAX;
  }
  EXPECT_EQ(open_session("123456", viewer), UINT32_MAX);
  // 1 and 2 are still held: the next free number is 3.
  EXPECT_EQ(open_session("123456", viewer), 3u);
  ASSERT_TRUE(remove_session(*state, 1, std::nullopt));
  {
    std::lock_guard lock(state->live_mu);
    state->live.next_sid = UINT32_MAX;
  }
  EXPECT_EQ(open_session("123456", viewer), 1u);
}

// Each run of the server numbers its sessions from 1: in the incoming its
// host hears and in the audit. A verdict the host owes from before a restart
// may name the number a new viewer holds now: that viewer is not rejected,
// and the audit names no failure of its own.
TEST(SessionNumbers, EachRunStartsAtOneAndAVerdictOwedFromBeforeNamesNoNewViewer) {
  using nlohmann::json;
  test::TempDir dir;
  auto options = test::TestServer::defaults();
  options.data_dir = dir.path() / "server";
  std::string id;
  std::vector<std::uint32_t> incoming;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    test::TestServer server(options);
    auto host = test::TestHost::connect(server.port(), id);
    id = host.id;
    std::vector<test::TestViewer> viewers;
    for (int i = run; i <= 2; ++i) {
      viewers.push_back(test::TestViewer::connect(server.port(), id));
      incoming.push_back(host.next().value("sid", 0u));
    }
    const std::uint32_t first = incoming.at(run == 1 ? 0 : 2);
    // In the first run the host challenges its first viewer, and the server
    // stops before the verdict: the host owes it when the next run has its
    // own first viewer.
    if (run == 2) {
      host.ws->send_text(json{{"t", "owed_verdict"}, {"sid", incoming.at(0)}, {"reason", "Wrong password"}}.dump());
    }
    host.ws->send_text(json{{"t", "challenge"}, {"sid", first}, {"salt", "5a17"}, {"nonce", "n0"}}.dump());
    EXPECT_EQ(viewers.front().next().value("t", ""), "challenge");
    if (run == 2) {
      host.ws->send_text(
          json{{"t", "accept"}, {"sid", first}, {"width", 8}, {"height", 6}, {"name", "pc"}, {"os", "x"}}.dump());
      EXPECT_EQ(viewers.front().next().value("t", ""), "accepted");
    }
  }
  EXPECT_EQ(incoming, (std::vector<std::uint32_t>{1, 2, 1}));
  std::vector<std::pair<std::string, std::uint32_t>> audited;  // oldest first
  for (const auto& e : read_audit(options.data_dir / "audit.log", 100)) {
    if (e.sid && e.event != "session_end") audited.emplace(audited.begin(), e.event, *e.sid);
  }
  EXPECT_EQ(audited, (std::vector<std::pair<std::string, std::uint32_t>>{
                         {"connect_attempt", 1}, {"connect_attempt", 2}, {"connect_attempt", 1}, {"session_start", 1}}));
}

TEST_F(RegistryTest, AttemptWindowPerAddress) {
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(note_connect_attempt(*state, "a")) << i;
  EXPECT_FALSE(note_connect_attempt(*state, "a"));
  EXPECT_TRUE(note_connect_attempt(*state, "b"));
  clock.advance(std::chrono::seconds(59));
  EXPECT_FALSE(note_connect_attempt(*state, "a"));
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(note_connect_attempt(*state, "a"));
  std::lock_guard lock(state->live_mu);
  EXPECT_EQ(state->live.attempts.count("a", clock.now()), 1u);
}

// Viewers' attempts of an IPv6 site: each /64 has its 20 a minute, and
// together they have 40 per /56 and 60 per /48; a /64 past its own limit
// spends nothing of its site's, and another site has its own.
TEST_F(RegistryTest, AttemptsOfASiteShareItsAllowances) {
  const auto in_site = [](int site, int n) {
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:%x:%x::1", site, n);
    return std::string(text);
  };
  const auto allowed = [&](int site, int first, int step, int count) {
    int n = 0;
    for (int i = 0; i < count; ++i) n += note_connect_attempt(*state, in_site(site, first + i * step));
    return n;
  };
  EXPECT_EQ(allowed(1, 0, 0, 30), 20) << "one /64";
  EXPECT_EQ(allowed(1, 1, 1, 100), 20) << "100 /64s of its /56";
  EXPECT_EQ(allowed(1, 256, 256, 100), 20) << "100 /64s of other /56s of its /48";
  EXPECT_EQ(allowed(2, 0, 256, 100), 60) << "another site";
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(allowed(1, 256, 256, 100), 60);
}

// A crowd of addresses that fills the attempts table pushes out windows that
// limit nobody yet, never one at its limit: an address that was refused stays
// refused until its minute is over, and a newcomer still gets in.
TEST_F(RegistryTest, ACrowdPushesNoRefusedAddressOutOfTheAttempts) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(note_connect_attempt(*state, "192.0.2.1"));
  EXPECT_FALSE(note_connect_attempt(*state, "192.0.2.1"));
  for (int i = 0; i < 40'000; ++i) {
    note_connect_attempt(*state, "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  }
  EXPECT_FALSE(note_connect_attempt(*state, "192.0.2.1")) << "pushed out by the crowd";
  EXPECT_TRUE(note_connect_attempt(*state, "198.51.100.1"));
  clock.advance(std::chrono::seconds(60));
  EXPECT_TRUE(note_connect_attempt(*state, "192.0.2.1"));
}

// A crowd of addresses, each with a long text (what a trusted proxy says),
// costs the table no more than its limit: the oldest windows go first, and
// windows that ended go at the next attempt.
TEST(AttemptWindows, HoldNoMoreThanTheirLimit) {
  ManualClock clock;
  AttemptWindows windows({.per_window = 1, .window = std::chrono::seconds(60), .max_bytes = 64 * 1024});
  EXPECT_TRUE(windows.note("first", clock.now()));
  EXPECT_FALSE(windows.note("first", clock.now()));
  for (int i = 0; i < 1000; ++i) windows.note(std::to_string(i) + std::string(1000, 'x'), clock.now());
  EXPECT_LE(windows.bytes(), 64u * 1024);
  EXPECT_GT(windows.addresses(), 10u);
  EXPECT_EQ(windows.count("first", clock.now()), 0u);
  clock.advance(std::chrono::seconds(60));
  EXPECT_TRUE(windows.note("later", clock.now()));
  EXPECT_EQ(windows.addresses(), 1u);
}

}  // namespace
}  // namespace lw::server
