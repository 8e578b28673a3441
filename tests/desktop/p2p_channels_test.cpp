// The direct channels of the viewer page's windows against a real host
// listener, the topic-service stand-in and a real server: a window opens one,
// talks both ways through it, gets the host's chunked frames whole, closes it;
// other windows cannot touch it; the certificates it is told are the ones its
// sign-in is bound to, as the host's end of the channel checks it.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/p2p_channels.h"
#include "p2p/base64.h"
#include "p2p/direct_path_host.h"
#include "p2p/signal_payload.h"
#include "p2p/teardown_hold.h"
#include "p2p/topics.h"
#include "protocol/hashes.h"
#include "support/p2p/counted_sign_in.h"
#include "support/p2p/loopback_listener.h"
#include "support/p2p/window_sign_in.h"
#include "support/p2p/topic_service_stand_in.h"
#include "support/server/peers.h"
#include "support/server/test_server.h"
#include "support/wait_for.h"
#include "desktop_fixture.h"

namespace lw::desktop::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

class P2pChannelCommands : public ::testing::Test, public DesktopFixture {
 protected:
  P2pChannelCommands() {
    ::setenv("OSTRANE_SIGNAL_URL", service.url().c_str(), 1);
    ::setenv(p2p::kIceAddressesEnv, "127.0.0.1", 1);
    desktop.services.turn_ice_servers = [] { return Result<json>(json::array()); };
  }
  ~P2pChannelCommands() override { end_p2p_channels(desktop); }

  // The next event for `window` after the `seen` ones, within 10 s.
  std::optional<RecordingWindows::Targeted> next_event(const std::string& window, std::size_t& seen) {
    std::unique_lock lock(windows.targeted_mu);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      for (; seen < windows.targeted.size(); ++seen)
        if (windows.targeted[seen].label == window) return windows.targeted[seen++];
      if (windows.targeted_cv.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

  // The host's listener for `host`, answering through the stand-in and
  // bridging to the test server; `sign_in` is what it knows of the passwords.
  std::unique_ptr<p2p::DirectPathHost> listen_for(const lw::test::TestHost& host, p2p::HostSignIn sign_in = {}) {
    const std::string base = service.url();
    auto listener = std::make_unique<p2p::DirectPathHost>([base, sign_in](asio::any_io_executor blocking) {
      auto s = lw::test::loopback_listener_services(base, std::move(blocking));
      s.session.sign_in = sign_in;
      return s;
    });
    listener->set_target({host.id, "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/viewer"});
    return listener;
  }

  // Opens a channel for `window`; p2p_open's answer.
  json open_channel(const std::string& id, const std::string& window) {
    auto opened = call("p2p_open", json{{"id", id}}.dump(), window);
    EXPECT_TRUE(opened) << opened.error();
    return opened ? json::parse(*opened, nullptr, false) : json();
  }

  // Sends connect{id} on the channel; the host's incoming.
  void connect_viewer(lw::test::TestHost& host, const std::string& window, std::uint64_t handle) {
    const std::string connect = json{{"t", "connect"}, {"id", host.id}}.dump();
    auto sent = call("p2p_send", json{{"handle", handle}, {"text", connect}}.dump(), window);
    ASSERT_TRUE(sent) << sent.error();
    auto incoming = host.next(10s);
    ASSERT_EQ(incoming.value("t", ""), "incoming") << incoming;
    sid = incoming.value("sid", 0u);
  }

  // Sends connect{id} on the channel and has the host accept it.
  void accept_viewer(lw::test::TestHost& host, const std::string& window, std::uint64_t handle) {
    ASSERT_NO_FATAL_FAILURE(connect_viewer(host, window, handle));
    host.ws->send_text(
        json{{"t", "accept"}, {"sid", sid}, {"width", 800}, {"height", 600}, {"name", "pc"}, {"os", "x"}}.dump());
  }

  lw::test::TopicServiceStandIn service;
  lw::test::TestServer server;
  unsigned sid = 0;
};

TEST_F(P2pChannelCommands, AWindowTalksToTheHostThroughItsOwnChannel) {
  auto host = lw::test::TestHost::connect(server.port());
  auto listener = listen_for(host);
  ASSERT_TRUE(service.wait_for_subscribe_requests(p2p::p2p_topic(host.id), 1));

  const std::string mine = "remote-" + host.id + "-1";
  const std::string other = "remote-" + host.id + "-2";
  const json opened = open_channel(host.id, mine);
  ASSERT_TRUE(opened.contains("handle")) << opened;
  const std::uint64_t handle = opened["handle"];

  // Another window can neither send on it nor close it.
  const std::string hello = json{{"handle", handle}, {"text", "x"}}.dump();
  EXPECT_EQ(call("p2p_send", hello, other).error(), "No such direct connection.");
  EXPECT_EQ(call("p2p_close", json{{"handle", handle}}.dump(), other).error(), "No such direct connection.");

  // A binary message from the page is taken (the host has no use for it).
  EXPECT_TRUE(call("p2p_send", json{{"handle", handle}, {"binary", "AAEC"}}.dump(), mine));
  EXPECT_FALSE(call("p2p_send", json{{"handle", handle}, {"binary", "*"}}.dump(), mine));
  // Text from the page reaches the server; the host's answer reaches the page.
  ASSERT_NO_FATAL_FAILURE(accept_viewer(host, mine, handle));

  std::size_t seen = 0;
  auto answered = next_event(mine, seen);  // before the channel opened
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->event, "p2p-answered");
  EXPECT_EQ(json::parse(answered->payload), (json{{"attempt", ""}}));
  auto accepted = next_event(mine, seen);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->event, "p2p-message");
  auto message = json::parse(accepted->payload);
  EXPECT_EQ(message["handle"], handle);
  EXPECT_EQ(json::parse(message.value("text", "{}")).value("t", ""), "accepted") << accepted->payload;

  // A frame larger than one piece arrives whole.
  std::string frame(4, '\0');
  for (int b = 0; b < 4; ++b) frame[b] = static_cast<char>((sid >> (8 * b)) & 0xff);
  std::string payload(40'000, '\0');
  for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>(k * 7);
  host.ws->send_binary(frame + payload);
  auto framed = next_event(mine, seen);
  ASSERT_TRUE(framed);
  EXPECT_EQ(p2p::base64_decode(json::parse(framed->payload).value("binary", "")), payload);

  // Closing it ends the viewer's session; the handle is gone.
  ASSERT_TRUE(call("p2p_close", json{{"handle", handle}}.dump(), mine));
  EXPECT_EQ(host.next(10s).value("t", ""), "viewer_left");
  EXPECT_FALSE(call("p2p_close", json{{"handle", handle}}.dump(), mine));
  std::lock_guard lock(windows.targeted_mu);
  for (const auto& e : windows.targeted) EXPECT_EQ(e.label, mine);
}

TEST_F(P2pChannelCommands, AWindowHoldsTwoChannelsAndLosesThemWhenItCloses) {
  auto host = lw::test::TestHost::connect(server.port());
  auto listener = listen_for(host);
  ASSERT_TRUE(service.wait_for_subscribe_requests(p2p::p2p_topic(host.id), 1));
  const std::string window = "remote-" + host.id + "-1";
  const std::string open = json{{"id", host.id}}.dump();
  const json first = open_channel(host.id, window);
  ASSERT_TRUE(first.contains("handle")) << first;
  EXPECT_TRUE(open_channel(host.id, window).contains("handle"));
  EXPECT_EQ(call("p2p_open", open, window).error(), "Too many direct connections in this window.");
  ASSERT_NO_FATAL_FAILURE(accept_viewer(host, window, first["handle"]));

  p2p_window_closed(desktop, window);
  EXPECT_EQ(host.next(10s).value("t", ""), "viewer_left");
  EXPECT_EQ(call("p2p_close", json{{"handle", first["handle"]}}.dump(), window).error(),
            "No such direct connection.");
  EXPECT_EQ(call("p2p_open", open, window).error(), "This window is closed.");
}

// The window signs in with the certificates p2p_open names; the host's end of
// the channel, which verified the same two, answers the exchange and hands the
// host the plain proof. Each step waits for the message it answers.
TEST_F(P2pChannelCommands, TheNamedCertificatesAreTheOnesTheWindowSignsInWith) {
  auto host = lw::test::TestHost::connect(server.port());
  const std::string salt = "5a17", nonce = "n0nce", secret = protocol::password_secret(salt, "s3cret");
  p2p::HostSignIn sign_in;
  sign_in.password_secrets = [&](std::string_view s) {
    return s == salt ? std::vector<std::string>{secret} : std::vector<std::string>{};
  };
  auto listener = listen_for(host, lw::test::counted_sign_in(sign_in));
  ASSERT_TRUE(service.wait_for_subscribe_requests(p2p::p2p_topic(host.id), 1));
  const std::string window = "remote-" + host.id + "-1";
  const json opened = open_channel(host.id, window);
  ASSERT_TRUE(opened.contains("handle")) << opened;
  for (const char* name : {"viewer_fingerprint", "host_fingerprint"})
    EXPECT_TRUE(std::regex_match(opened.value(name, ""), std::regex("sha-256 [0-9A-F]{2}(:[0-9A-F]{2}){31}"))) << opened;
  ASSERT_NO_FATAL_FAILURE(connect_viewer(host, window, opened["handle"]));
  host.ws->send_text(json{{"t", "challenge"}, {"sid", sid}, {"salt", salt}, {"nonce", nonce}, {"two_factor", false}}.dump());

  std::size_t seen = 0;
  // The next text of the given type the window hears.
  auto next_text = [&](const std::string& type) -> std::string {
    while (auto e = next_event(window, seen)) {
      if (e->event != "p2p-message") continue;
      const std::string text = json::parse(e->payload).value("text", "");
      if (json::parse(text, nullptr, false).value("t", "") == type) return text;
    }
    return "";
  };
  auto send = [&](const std::string& text) {
    return bool(call("p2p_send", json{{"handle", opened["handle"]}, {"text", text}}.dump(), window));
  };
  ASSERT_NE(next_text("challenge"), "");
  lw::test::WindowSignIn window_side(salt, "s3cret", nonce, opened.value("viewer_fingerprint", ""),
                                     opened.value("host_fingerprint", ""));
  ASSERT_TRUE(send(window_side.share_text()));
  const std::string reply = next_text("pake_reply");
  auto confirm = window_side.confirm_text(reply);
  ASSERT_TRUE(confirm) << reply;
  ASSERT_TRUE(send(*confirm));
  auto got = host.next(10s);
  ASSERT_EQ(got.value("t", ""), "auth") << got;
  EXPECT_EQ(got.value("proof", ""), protocol::viewer_proof(secret, nonce));
}

TEST_F(P2pChannelCommands, TheWindowHearsOfTheAnswerButNotOfItsRelayAddress) {
  // An answer naming a relay address, with a description that cannot open: the
  // address may be anyone's, so the window is never given it to fall back to.
  const std::string id = "123456789";
  service.on_publish([this, id](const lw::test::TopicServiceStandIn::Post& post) {
    if (post.topic != p2p::p2p_topic(id)) return;
    auto offer = p2p::decode_signal_payload(post.body);
    if (!offer) return;
    service.publish(offer->reply, p2p::encode_signal_payload({"answer", "", "v=0 not a description", "https://relay.example"}));
  });
  const std::string window = "remote-" + id + "-1";
  EXPECT_FALSE(call("p2p_open", json{{"id", id}, {"attempt", "a1"}}.dump(), window));
  service.on_publish(nullptr);
  std::size_t seen = 0;
  auto answered = next_event(window, seen);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->event, "p2p-answered");
  EXPECT_EQ(json::parse(answered->payload), (json{{"attempt", "a1"}}));
}

// A window whose topic service cannot be reached learns it from the failure
// itself, before its offer goes out, not from the gathering or opening limits
// running out: both are far longer here than this test waits, and a STUN
// server that never answers holds the gathering up.
TEST_F(P2pChannelCommands, AnUnreachableTopicServiceEndsTheOpeningAtOnce) {
  asio::io_context io;
  // Bound and never listening: a connection there is refused, and no other
  // program can take the port meanwhile.
  asio::ip::tcp::socket taken(io);
  taken.open(asio::ip::tcp::v4());
  taken.bind({asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t closed_port = taken.local_endpoint().port();
  asio::ip::udp::socket silent_stun(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string stun = "stun:127.0.0.1:" + std::to_string(silent_stun.local_endpoint().port());
  struct Case {
    const char* what;
    std::string url;
    unsigned subscriptions_answered_with;
    std::string error;  // a prefix of it
  };
  const Case cases[] = {
      {"nothing listens there", "http://127.0.0.1:" + std::to_string(closed_port), 0, "signaling failed: "},
      {"it refuses the reply topic", service.url(), 503, "signaling failed: HTTP status 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("OSTRANE_SIGNAL_URL", c.url.c_str(), 1);
    service.answer_subscriptions_with(c.subscriptions_answered_with);
    P2pChannelServices s;
    s.ice_servers = [stun] { return Result<json>(json::array({{{"urls", stun}}})); };
    s.begin_signal = [] { return std::make_unique<p2p::ViewerSignal>(); };
    s.emit = [](const std::string&, const std::string&, const std::string&) {};
    s.gather_limit = 120s;
    s.open_limit = 120s;
    P2pChannels channels(std::move(s));

    auto opening = std::async(std::launch::async, [&channels] { return channels.open("remote-123456789-1", "123456789"); });
    const bool ended = opening.wait_for(30s) == std::future_status::ready;
    channels.close_all();  // ends an opening that is still waiting
    auto opened = opening.get();
    ASSERT_TRUE(ended) << "the opening waited for its limits: " << (opened ? "opened" : opened.error());
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with(c.error)) << opened.error();
  }
  EXPECT_TRUE(service.posts().empty()) << "an offer went to a service that had refused its reply topic";
}

// A host gone (its listener ended, as the host's stop ends it) while the
// window had a megabyte under way to it: GStreamer 1.22.0's SCTP encoder
// retries such a send for good, and the stack's teardown of the channel waited
// on it, and the channels' end with it. They end. Where they do not, the test
// says so and ends its process rather than wait with them.
TEST_F(P2pChannelCommands, ChannelsEndAfterTheirHostWentWithAMegabyteUnderWay) {
  auto host = lw::test::TestHost::connect(server.port());
  auto listener = listen_for(host);
  ASSERT_TRUE(service.wait_for_subscribe_requests(p2p::p2p_topic(host.id), 1));
  const std::string window = "remote-" + host.id + "-1";
  const json opened = open_channel(host.id, window);
  ASSERT_TRUE(opened.contains("handle")) << opened;
  listener.reset();
  const std::string piece =
      json{{"handle", opened["handle"]}, {"binary", p2p::base64_encode(std::string(16 * 1024, 'x'))}}.dump();
  for (int i = 0; i < 64 && call("p2p_send", piece, window); ++i) {  // a send may notice the host's going first
  }
  EXPECT_TRUE(call("p2p_close", json{{"handle", opened["handle"]}}.dump(), window));
  auto ending = std::async(std::launch::async, [this] { end_p2p_channels(desktop); });
  if (ending.wait_for(lw::test::kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the channels' end still waits for the stack's teardown";
    std::fflush(stdout);
    std::_Exit(1);
  }
}

// The stack's teardown held back, as one that does not end would hold it:
// closing a window, closing a channel and an opening that fails all answer
// without waiting for it, and the channels of other windows go on, a new one
// too. Let go, the held teardowns end.
TEST_F(P2pChannelCommands, AHeldTeardownHoldsUpNoWindowAndNoCommand) {
  auto host = lw::test::TestHost::connect(server.port());
  auto listener = listen_for(host);
  ASSERT_TRUE(service.wait_for_subscribe_requests(p2p::p2p_topic(host.id), 1));
  const std::string closing = "remote-" + host.id + "-1", staying = "remote-" + host.id + "-2";
  const json gone = open_channel(host.id, closing);
  ASSERT_TRUE(gone.contains("handle")) << gone;
  ASSERT_NO_FATAL_FAILURE(accept_viewer(host, closing, gone["handle"]));
  const unsigned gone_sid = sid;
  const json kept = open_channel(host.id, staying);
  ASSERT_TRUE(kept.contains("handle")) << kept;
  ASSERT_NO_FATAL_FAILURE(accept_viewer(host, staying, kept["handle"]));
  const json closed = open_channel(host.id, staying);
  ASSERT_TRUE(closed.contains("handle")) << closed;
  // The next message of type `t` the host gets.
  auto host_hears = [&host](const std::string& t) {
    for (json m; (m = host.next(10s)).is_object();)
      if (m.value("t", "") == t) return m;
    return json();
  };

  std::optional<p2p::TeardownHold> hold(std::in_place);
  // Whether `run` returns while the hold lasts; if not, the hold goes so that it ends.
  auto returns_while_held = [&hold](auto run) {
    auto running = std::async(std::launch::async, run);
    const bool returned = running.wait_for(lw::test::kPatience) == std::future_status::ready;
    if (!returned) hold.reset();
    running.get();
    return returned;
  };

  EXPECT_TRUE(returns_while_held([&] { p2p_window_closed(desktop, closing); }));
  EXPECT_EQ(host_hears("viewer_left").value("sid", 0u), gone_sid);
  ASSERT_TRUE(lw::test::wait_for([&] { return !hold || hold->waiting() > 0; })) << "no teardown was held";
  Result<std::string> answer = fail("not run");
  EXPECT_TRUE(returns_while_held([&] {
    answer = call("p2p_close", json{{"handle", closed["handle"]}}.dump(), staying);
  }));
  EXPECT_TRUE(answer) << answer.error();

  // The other window's channel carries messages both ways.
  ASSERT_TRUE(call("p2p_send", json{{"handle", kept["handle"]}, {"text", R"({"t":"refresh"})"}}.dump(), staying));
  EXPECT_EQ(host_hears("from_viewer").value("msg", json()), (json{{"t", "refresh"}}));
  std::string frame(4, '\0');
  for (int b = 0; b < 4; ++b) frame[b] = static_cast<char>((sid >> (8 * b)) & 0xff);
  host.ws->send_binary(frame + "while held");
  std::size_t seen = 0;
  std::optional<RecordingWindows::Targeted> framed;
  while ((framed = next_event(staying, seen)) && framed->payload.find("\"binary\"") == std::string::npos) {
  }
  ASSERT_TRUE(framed) << "the frame did not reach the window";
  EXPECT_EQ(p2p::base64_decode(json::parse(framed->payload).value("binary", "")), "while held");

  // An opening whose answer cannot be applied fails at once.
  const std::string nobody = "123456789";
  service.on_publish([this, nobody](const lw::test::TopicServiceStandIn::Post& post) {
    if (post.topic != p2p::p2p_topic(nobody)) return;
    if (auto offer = p2p::decode_signal_payload(post.body))
      service.publish(offer->reply, p2p::encode_signal_payload({"answer", "", "v=0 not a description", ""}));
  });
  EXPECT_TRUE(returns_while_held([&] {
    answer = call("p2p_open", json{{"id", nobody}}.dump(), "remote-" + nobody + "-1");
  }));
  EXPECT_FALSE(answer);
  service.on_publish(nullptr);

  // A new channel opens, and closes.
  const std::string fresh = "remote-" + host.id + "-3";
  const json opened = open_channel(host.id, fresh);
  ASSERT_TRUE(opened.contains("handle")) << opened;
  EXPECT_TRUE(returns_while_held([&] {
    answer = call("p2p_close", json{{"handle", opened["handle"]}}.dump(), fresh);
  }));
  EXPECT_TRUE(answer) << answer.error();
  EXPECT_TRUE(hold) << "a call waited for the held teardown";
  hold.reset();
}

}  // namespace
}  // namespace lw::desktop::test
