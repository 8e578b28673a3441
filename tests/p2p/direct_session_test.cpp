// A direct session answering a webrtcbin "viewer" on loopback and bridging its
// channel to a real server, with a test host on the other side.
#include "p2p/direct_session.h"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "core/channel.h"
#include "core/log.h"
#include "p2p/chunking.h"
#include "protocol/hashes.h"
#include "support/server/peers.h"
#include "support/p2p/counted_sign_in.h"
#include "support/p2p/window_sign_in.h"
#include "support/server/test_server.h"

namespace lw::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Waits on the viewer strand for the next channel event.
asio::awaitable<std::optional<ChannelEvent>> next_event(DataChannel& ch, Clock::duration limit = 10s) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto e = ch.poll_event()) co_return e;
    if (Clock::now() >= deadline) co_return std::nullopt;
    co_await ch.changes().wait_until(deadline);
  }
}

class DirectSession : public ::testing::Test {
 protected:
  DirectSession() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~DirectSession() override {
    work_.reset();
    for (auto& t : threads_) t.join();
    pool_.join();
  }

  DirectSessionServices services() {
    DirectSessionServices s;
    s.ice_servers = [] { return std::vector<IceServer>{}; };
    s.relay_url = [] { return std::string("https://relay.example"); };
    s.post_signal = [tx = posted_tx_](const std::string& topic, const std::string& payload) -> Result<void> {
      tx.send({topic, payload});
      return {};
    };
    s.blocking = pool_.get_executor();
    s.local_addresses = {"127.0.0.1"};
    return s;
  }

  // Runs `make()`'s coroutine on the viewer's strand and waits for its result.
  template <class Make>
  auto viewer(Make make) {
    return asio::co_spawn(viewer_strand_, make(), asio::use_future).get();
  }

  // Starts the session; its result arrives in the returned future.
  std::future<Result<void>> start(Envelope offer, ChannelTarget target, DirectSessionServices s) {
    auto keep = std::make_shared<DirectSessionServices>(std::move(s));
    return asio::co_spawn(
        asio::make_strand(io_),
        [offer, target, keep]() -> asio::awaitable<Result<void>> {
          co_return co_await p2p_session(offer, target, *keep);
        },
        asio::use_future);
  }

  // Offers a channel, takes the session's answer (`way`: how long the answer
  // takes to reach the viewer after its post) and waits for the channel to
  // open; null when it does not.
  std::shared_ptr<DataChannel> open_channel(const std::shared_ptr<WebRtcPeer>& peer, Clock::duration way = {}) {
    auto posted = posted_.second.recv_for(10s);
    if (!posted) return nullptr;
    std::this_thread::sleep_for(way);  // the answer on its way: nothing to wait for
    auto answer = decode_signal_payload(posted->second);
    if (!answer) return nullptr;
    return viewer([&]() -> asio::awaitable<std::shared_ptr<DataChannel>> {
      if (!co_await peer->accept_answer(answer->sdp)) co_return nullptr;
      auto ch = peer->take_channel();
      if (!ch || !co_await ch->wait_open(Clock::now() + 10s)) co_return nullptr;
      co_return ch;
    });
  }

  // Sends `text` over the channel; false when it could not be sent.
  bool send_text(DataChannel& channel, const std::string& text) {
    return viewer([&]() -> asio::awaitable<bool> { co_return bool(co_await channel.send_text(text)); });
  }

  // Sends `text` over the channel and waits for the next text that comes back.
  std::optional<std::string> exchange(DataChannel& channel, std::string text) {
    return viewer([&]() -> asio::awaitable<std::optional<std::string>> {
      if (!text.empty() && !co_await channel.send_text(text)) co_return std::nullopt;
      for (;;) {
        auto e = co_await next_event(channel);
        if (!e || e->kind == ChannelEvent::Kind::Closed) co_return std::nullopt;
        if (e->kind == ChannelEvent::Kind::Text) co_return e->data;
      }
    });
  }

  // The viewer's side: a peer that offers a "tq" channel.
  std::shared_ptr<WebRtcPeer> make_viewer_peer() {
    PeerOptions o;
    o.local_addresses = {"127.0.0.1"};
    return viewer([&]() -> asio::awaitable<std::shared_ptr<WebRtcPeer>> {
      auto p = WebRtcPeer::create(viewer_strand_, o);
      co_return p ? *p : nullptr;
    });
  }

  std::string offer_sdp(const std::shared_ptr<WebRtcPeer>& peer) {
    return viewer([&]() -> asio::awaitable<std::string> {
      auto o = co_await peer->offer("tq", 5s);
      co_return o ? *o : std::string();
    });
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  asio::any_io_executor viewer_strand_ = asio::make_strand(io_);
  asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  std::pair<Sender<std::pair<std::string, std::string>>, Receiver<std::pair<std::string, std::string>>> posted_ =
      channel<std::pair<std::string, std::string>>();
  Sender<std::pair<std::string, std::string>> posted_tx_ = posted_.first;
};

TEST_F(DirectSession, BridgesTheChannelToTheServersViewerEndpoint) {
  test::TestServer server;
  auto host = test::TestHost::connect(server.port());
  const std::string viewer_address = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/viewer";

  auto peer = make_viewer_peer();
  ASSERT_TRUE(peer);
  std::string sdp = offer_sdp(peer);
  ASSERT_NE(sdp.find("a=candidate"), std::string::npos);
  auto session = start(Envelope{"offer", "tqr-0123456789abcdef01234567", sdp, ""}, {host.id, viewer_address}, services());

  // The answer goes to the offer's reply topic, with the relay address.
  auto posted = posted_.second.recv_for(10s);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->first, "tqr-0123456789abcdef01234567");
  auto answer = decode_signal_payload(posted->second);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->t, "answer");
  EXPECT_EQ(answer->reply, "");
  EXPECT_EQ(answer->relay, "https://relay.example");
  EXPECT_NE(answer->sdp.find("a=candidate"), std::string::npos);

  const std::string connect = json{{"t", "connect"}, {"id", host.id}}.dump();
  auto channel = viewer([&]() -> asio::awaitable<std::shared_ptr<DataChannel>> {
    if (!co_await peer->accept_answer(answer->sdp)) co_return nullptr;
    auto ch = peer->take_channel();
    if (!co_await ch->wait_open(Clock::now() + 10s)) co_return nullptr;
    // The ordinary viewer protocol over the channel; a binary message from the
    // viewer goes nowhere.
    (void)co_await ch->send_binary("ignored");
    (void)co_await ch->send_text(connect);
    co_return ch;
  });
  ASSERT_TRUE(channel);

  auto incoming = host.next(10s);
  ASSERT_EQ(incoming.value("t", ""), "incoming") << incoming;
  const auto sid = incoming.value("sid", 0u);
  host.ws->send_text(json{{"t", "accept"}, {"sid", sid}, {"width", 800}, {"height", 600}, {"name", "pc"}, {"os", "x"}}.dump());

  // Binary messages of the edge sizes arrive whole, numbered from 1 (the server
  // passes on no empty frame).
  const std::vector<std::size_t> sizes = {1, 15'992, 15'993, 31'984, 1'048'577};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string frame(4, '\0');
    for (int b = 0; b < 4; ++b) frame[b] = static_cast<char>((sid >> (8 * b)) & 0xff);
    std::string payload(sizes[i], '\0');
    for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>(k * 7 + i);
    host.ws->send_binary(frame + payload);
  }

  auto outcome = viewer([&]() -> asio::awaitable<std::string> {
    auto accepted = co_await next_event(*channel);
    if (!accepted || accepted->kind != ChannelEvent::Kind::Text) co_return "no accepted message";
    if (json::parse(accepted->data, nullptr, false).value("t", "") != "accepted") co_return "got " + accepted->data;
    ChunkReassembler reassembler;
    std::uint32_t expect_id = 1;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::optional<std::string> whole;
      std::uint16_t expected_count = sizes[i] == 0 ? 1 : static_cast<std::uint16_t>((sizes[i] + 15'991) / 15'992);
      for (std::uint16_t piece = 0; piece < expected_count; ++piece) {
        auto e = co_await next_event(*channel);
        if (!e || e->kind != ChannelEvent::Kind::Binary) co_return "piece missing";
        auto chunk = read_chunk(e->data);
        if (!chunk || chunk->header.msg_id != expect_id || chunk->header.index != piece ||
            chunk->header.count != expected_count)
          co_return "bad piece header for message " + std::to_string(i);
        whole = reassembler.accept(e->data);
      }
      ++expect_id;
      if (!whole || whole->size() != sizes[i]) co_return "message " + std::to_string(i) + " incomplete";
      for (std::size_t k = 0; k < whole->size(); ++k)
        if ((*whole)[k] != static_cast<char>(k * 7 + i)) co_return "message " + std::to_string(i) + " corrupted";
    }
    co_return "";
  });
  EXPECT_EQ(outcome, "");

  // Clipboard texts up to the 1 MiB limit cross the bridge both ways, also
  // those larger than one channel message.
  for (std::size_t size : {std::size_t{60'000}, std::size_t{70'000}, std::size_t{1'000'000}}) {
    SCOPED_TRACE(size);
    std::string text(size, 'c');
    for (std::size_t k = 0; k < size; k += 1000) text[k] = char('a' + k % 26);
    host.ws->send_text(json{{"t", "to_viewer"}, {"sid", sid}, {"msg", {{"t", "clipboard"}, {"text", text}}}}.dump());
    auto got = viewer([&]() -> asio::awaitable<std::optional<ChannelEvent>> { co_return co_await next_event(*channel); });
    ASSERT_TRUE(got && got->kind == ChannelEvent::Kind::Text);
    EXPECT_EQ(json::parse(got->data, nullptr, false)["msg"].value("text", ""), text);

    const std::string up = json{{"t", "clipboard"}, {"text", text}}.dump();
    auto sent = viewer([&]() -> asio::awaitable<std::optional<Result<void>>> { co_return co_await channel->send_text(up); });
    ASSERT_TRUE(sent && *sent) << (sent ? sent->error() : "");
    auto from = host.next(10s);
    EXPECT_EQ(from.value("t", ""), "from_viewer");
    EXPECT_EQ(from["msg"].value("text", ""), text);
  }

  // The viewer leaves: the server hears a close and the session ends cleanly.
  viewer([&]() -> asio::awaitable<void> {
    channel->close();
    co_return;
  });
  auto left = host.next(10s);
  EXPECT_EQ(left.value("t", ""), "viewer_left") << left;
  ASSERT_EQ(session.wait_for(15s), std::future_status::ready);
  auto result = session.get();
  EXPECT_TRUE(result) << result.error();
  viewer([&]() -> asio::awaitable<void> { co_await peer->close(); });
}

// The window and the host's end prove the password to each other over the
// channel, each with the certificates its side verified; the host gets the
// plain proofs, and the exchange's count stands for the code until the host has
// judged it. A window whose side saw
// other certificates (a stranger passed the exchange on from a channel of its
// own) checks no answer, and the exchange stays a wrong password.
TEST_F(DirectSession, SignsInAWindowWithAnExchangeBoundToItsChannel) {
  test::TestServer server;
  auto host = test::TestHost::connect(server.port());
  const std::string viewer_address = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/viewer";
  const std::string salt = "5a17", secret = protocol::password_secret(salt, "pass-word");
  struct Case {
    const char* what;
    bool on_another_channel;
  };
  for (const Case c : {Case{"the window's own channel", false}, Case{"a channel passed on by a stranger", true}}) {
    SCOPED_TRACE(c.what);
    auto peer = make_viewer_peer();
    ASSERT_TRUE(peer);
    auto s = services();
    s.sign_in.password_secrets = [salt, secret](std::string_view challenge_salt) {
      return challenge_salt == salt ? std::vector<std::string>{secret} : std::vector<std::string>{};
    };
    s.sign_in.second_factor_proofs = [](std::string_view for_secret, std::string_view nonce) {
      return std::vector<std::string>{protocol::second_factor_proof(for_secret, nonce, "123456")};
    };
    auto failures = std::make_shared<host::FailureCount>();
    s.sign_in = test::counted_sign_in(std::move(s.sign_in), failures);
    auto session = start(Envelope{"offer", "tqr-", offer_sdp(peer), ""}, {host.id, viewer_address}, s);
    auto channel = open_channel(peer);
    ASSERT_TRUE(channel);
    const auto mine = peer->verified_certificates();
    ASSERT_TRUE(mine);

    ASSERT_TRUE(send_text(*channel, json{{"t", "connect"}, {"id", host.id}}.dump()));
    auto incoming = host.next(10s);
    ASSERT_EQ(incoming.value("t", ""), "incoming") << incoming;
    const auto sid = incoming.value("sid", 0u);
    const std::string nonce = protocol::random_hex(16);
    host.ws->send_text(
        json{{"t", "challenge"}, {"sid", sid}, {"salt", salt}, {"nonce", nonce}, {"two_factor", true}}.dump());
    auto challenge = exchange(*channel, "");
    ASSERT_TRUE(challenge);
    EXPECT_EQ(json::parse(*challenge).value("t", ""), "challenge");

    const std::string viewer_fp = c.on_another_channel ? "sha-256 " + std::string(95, '0') : mine->local;
    test::WindowSignIn window(salt, "pass-word", nonce, viewer_fp, mine->remote);
    auto reply = exchange(*channel, window.share_text());
    ASSERT_TRUE(reply);
    auto confirm = window.confirm_text(*reply, "123456");
    if (c.on_another_channel) {
      EXPECT_FALSE(confirm);
      viewer([&]() -> asio::awaitable<void> {
        channel->close();
        co_return;
      });
    } else {
      ASSERT_TRUE(confirm);
      ASSERT_TRUE(send_text(*channel, *confirm));
    }
    auto auth = host.next(10s);
    ASSERT_EQ(auth.value("t", ""), "auth") << auth;
    if (c.on_another_channel) {
      EXPECT_EQ(auth.value("proof", std::string("?")), "");
    } else {
      EXPECT_EQ(auth.value("proof", std::string()), protocol::viewer_proof(secret, nonce));
      EXPECT_EQ(auth.value("second_factor_proof", std::string()), protocol::second_factor_proof(secret, nonce, "123456"));
      viewer([&]() -> asio::awaitable<void> {
        channel->close();
        co_return;
      });
    }
    EXPECT_EQ(host.next(10s).value("t", ""), "viewer_left");
    ASSERT_EQ(session.wait_for(15s), std::future_status::ready);
    // Counted either way: the confirmed one stands for its code until the host
    // has judged it, and goes once the host found it right.
    EXPECT_EQ(failures->recent(Clock::now()), 1u);
    if (!c.on_another_channel) {
      EXPECT_EQ(failures->settle(nonce, true), host::FailureCount::Ahead::AwaitingCode);
      EXPECT_EQ(failures->recent(Clock::now()), 0u);
    }
    viewer([&]() -> asio::awaitable<void> { co_await peer->close(); });
  }
}

// The viewer starts its checks only once our answer has reached it, after our
// gathering (up to its limit where a STUN server never answers) and the
// answer's way through the topic service. The host's checks of the viewer's
// candidates are done long before: an answer that takes longer than the ICE
// stack's own wait for the nomination (5 s) but comes within the session's
// wait still opens the channel. It failed on a busy machine.
TEST_F(DirectSession, AnAnswerSlowOnItsWayStillOpensTheChannel) {
  test::TestServer server;
  auto host = test::TestHost::connect(server.port());
  auto peer = make_viewer_peer();
  ASSERT_TRUE(peer);
  auto s = services();
  s.channel_limit = 20s;
  auto session = start(Envelope{"offer", "tqr-", offer_sdp(peer), ""},
                       {host.id, "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/viewer"}, s);
  auto channel = open_channel(peer, 7s);
  ASSERT_TRUE(channel) << "the channel did not open";
  // The host's end has the channel once the viewer's connect reaches the server
  // through it; only then does the viewer leave.
  ASSERT_TRUE(send_text(*channel, json{{"t", "connect"}, {"id", host.id}}.dump()));
  EXPECT_EQ(host.next(10s).value("t", ""), "incoming");
  viewer([&]() -> asio::awaitable<void> {
    channel->close();
    co_return;
  });
  ASSERT_EQ(session.wait_for(15s), std::future_status::ready);
  auto result = session.get();
  EXPECT_TRUE(result) << result.error();
  viewer([&]() -> asio::awaitable<void> { co_await peer->close(); });
}

// A channel leads to the host that answered it: a connect for another host of
// the same server is refused over the channel and reaches no server.
TEST_F(DirectSession, RefusesAChannelThatAsksForAnotherHost) {
  test::TestServer server;
  auto ours = test::TestHost::connect(server.port());
  auto other = test::TestHost::connect(server.port());
  const std::string viewer_address = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/viewer";
  auto peer = make_viewer_peer();
  ASSERT_TRUE(peer);
  auto session = start(Envelope{"offer", "tqr-", offer_sdp(peer), ""}, {ours.id, viewer_address}, services());
  auto channel = open_channel(peer);
  ASSERT_TRUE(channel);
  auto refusal = exchange(*channel, json{{"t", "connect"}, {"id", other.id}}.dump());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(json::parse(*refusal), (json{{"t", "error"}, {"message", kOnlyThisHost}}));
  auto after = viewer([&]() -> asio::awaitable<std::optional<ChannelEvent>> { co_return co_await next_event(*channel); });
  ASSERT_TRUE(after);
  EXPECT_EQ(after->kind, ChannelEvent::Kind::Closed);
  ASSERT_EQ(session.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(session.get());

  // The other host's first news is an ordinary viewer's, after the refusal.
  auto viewer_of_other = test::TestViewer::connect(server.port(), other.id);
  auto incoming = other.next(10s);
  EXPECT_EQ(incoming.value("t", ""), "incoming");
  EXPECT_EQ(incoming.value("ip", ""), "127.0.0.1");
  viewer([&]() -> asio::awaitable<void> { co_await peer->close(); });
}

// A channel that has proved nothing is held only so long: from its open until
// the server's challenge, and from that until the window's proof. One that
// signed in stays, well past both.
TEST_F(DirectSession, AChannelThatProvedNothingEndsAtItsDeadline) {
  test::TestServer server;
  auto host = test::TestHost::connect(server.port());
  const std::string viewer_address = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/viewer";
  // The type of what the host got; "" for nothing in time.
  auto type_of = [](const json& m) { return m.is_object() ? m.value("t", "") : std::string(); };
  struct Case {
    const char* name;
    bool connects;
    bool signs_in;
  };
  for (const auto& c : std::vector<Case>{{"says nothing", false, false},
                                         {"connects, then says nothing to its challenge", true, false},
                                         {"signs in", true, true}}) {
    SCOPED_TRACE(c.name);
    auto s = services();
    s.challenge_wait = 1s;
    s.proof_wait = 1s;
    auto peer = make_viewer_peer();
    ASSERT_TRUE(peer);
    auto session = start(Envelope{"offer", "tqr-", offer_sdp(peer), ""}, {host.id, viewer_address}, s);
    auto channel = open_channel(peer);
    ASSERT_TRUE(channel);
    const auto opened = Clock::now();
    std::uint32_t sid = 0;
    if (c.connects) {
      ASSERT_TRUE(send_text(*channel, json{{"t", "connect"}, {"id", host.id}}.dump()));
      auto incoming = host.next(10s);
      ASSERT_EQ(type_of(incoming), "incoming") << incoming;
      sid = incoming.value("sid", 0u);
      host.ws->send_text(c.signs_in ? json{{"t", "accept"}, {"sid", sid}, {"width", 8}, {"height", 8}, {"name", "pc"},
                                           {"os", "x"}}.dump()
                                    : json{{"t", "challenge"}, {"sid", sid}, {"salt", "5a17"}, {"nonce", "n0nce"}}.dump());
    }
    if (!c.signs_in) {
      // Its channel closes long before the server would give up on it.
      auto ended = viewer([&]() -> asio::awaitable<bool> {
        for (;;) {
          auto e = co_await next_event(*channel, 10s);
          if (!e) co_return false;
          if (e->kind == ChannelEvent::Kind::Closed) co_return true;
        }
      });
      EXPECT_TRUE(ended);
      if (c.connects) {
        EXPECT_EQ(type_of(host.next(10s)), "viewer_left");
      }
    } else {
      // Messages keep crossing after both waits are over.
      int crossed = 0;
      while (Clock::now() < opened + 3s) {
        const std::string up = json{{"t", "clipboard"}, {"text", std::to_string(crossed)}}.dump();
        ASSERT_TRUE(send_text(*channel, up));
        auto from = host.next(10s);
        if (type_of(from) != "from_viewer") {
          ADD_FAILURE() << from;
          break;
        }
        ++crossed;
      }
      EXPECT_GT(crossed, 0);
      viewer([&]() -> asio::awaitable<void> {
        channel->close();
        co_return;
      });
      EXPECT_EQ(type_of(host.next(10s)), "viewer_left");
    }
    ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
    viewer([&]() -> asio::awaitable<void> { co_await peer->close(); });
  }
}

TEST_F(DirectSession, EndsWithItsErrorText) {
  struct Case {
    const char* name;
    bool viewer_answers;
    std::string address;  // empty: the test server's
    bool post_fails;
    std::string expected_prefix;
    bool lookup_throws = false;  // the ICE server lookup fails as a task
    std::string expected_log = "";
  };
  test::TestServer server;
  const std::string good = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/viewer";
  const std::vector<Case> cases = {
      {"viewer never opens its channel", false, good, false,
       "partner never connected (network blocks direct connections)"},
      {"own server unreachable", true, "ws://127.0.0.1:1/ws/viewer", false, "local server: "},
      {"answer cannot be posted", false, good, true, "signaling failed: "},
      {"the ICE server lookup fails as a task", false, good, false,
       "partner never connected (network blocks direct connections)", true,
       "TURN lookup task failed; trying direct ICE only: the pool is gone"},
  };
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  lines->set_pattern("%v");
  auto logger = lw::logger("ostrane_host::p2p");
  logger->sinks().push_back(lines);
  const auto old_level = logger->level();
  logger->set_level(spdlog::level::warn);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = make_viewer_peer();
    ASSERT_TRUE(peer);
    auto s = services();
    s.channel_limit = 1s;
    if (c.post_fails) s.post_signal = [](const std::string&, const std::string&) -> Result<void> {
      return fail("signaling failed: 500 Internal Server Error");
    };
    if (c.lookup_throws) {
      s.ice_servers = []() -> std::vector<IceServer> { throw std::runtime_error("the pool is gone"); };
      s.stun_servers = [] { return std::vector<IceServer>{}; };
    }
    auto session = start(Envelope{"offer", "tqr-", offer_sdp(peer), ""}, {"123456789", c.address}, s);
    if (c.viewer_answers) {
      // The server is contacted once the channel's connect has come.
      auto channel = open_channel(peer);
      ASSERT_TRUE(channel);
      ASSERT_TRUE(send_text(*channel, json{{"t", "connect"}, {"id", "123456789"}}.dump()));
    }
    ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
    auto result = session.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.expected_prefix)) << result.error();
    if (!c.expected_log.empty()) {
      auto logged = lines->last_formatted();
      EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& l) {
        return l.find(c.expected_log) != std::string::npos;
      })) << c.expected_log;
    }
    while (posted_.second.try_recv()) {
    }
    viewer([&]() -> asio::awaitable<void> { co_await peer->close(); });
  }
  logger->sinks().pop_back();
  logger->set_level(old_level);
}

}  // namespace
}  // namespace lw::p2p
