// Two webrtcbin peers on loopback: offer, answer, data channel both ways.
#include "p2p/webrtc_peer.h"

#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/threads.h"

namespace lw::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

PeerOptions loopback() {
  PeerOptions o;
  o.local_addresses = {"127.0.0.1"};
  return o;
}

// Runs `body` on a strand of a private io_context and returns its result.
template <class Body>
auto run(Body body) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto fut = asio::co_spawn(strand, body(asio::any_io_executor(strand)), asio::use_future);
  io.run();
  return fut.get();
}

asio::awaitable<std::optional<ChannelEvent>> next(DataChannel& ch, Clock::time_point deadline) {
  for (;;) {
    if (auto e = ch.poll_event()) co_return e;
    if (Clock::now() >= deadline) co_return std::nullopt;
    co_await ch.changes().wait_until(deadline);
  }
}

struct Pair {
  std::shared_ptr<WebRtcPeer> offerer, answerer;
  std::shared_ptr<DataChannel> out, in;
};

asio::awaitable<Result<Pair>> connect_pair(asio::any_io_executor ex, PeerOptions a, PeerOptions b) {
  auto offerer = WebRtcPeer::create(ex, std::move(a));
  if (!offerer) co_return std::move(offerer).take_error();
  auto answerer = WebRtcPeer::create(ex, std::move(b));
  if (!answerer) co_return std::move(answerer).take_error();
  auto offer = co_await (*offerer)->offer("tq", 5s);
  if (!offer) co_return std::move(offer).take_error();
  if (offer->find("a=candidate") == std::string::npos) co_return fail("offer without candidates");
  auto answer = co_await (*answerer)->answer(*offer, 5s);
  if (!answer) co_return std::move(answer).take_error();
  if (answer->find("a=candidate") == std::string::npos) co_return fail("answer without candidates");
  auto accepted = co_await (*offerer)->accept_answer(*answer);
  if (!accepted) co_return std::move(accepted).take_error();
  Pair p{*offerer, *answerer, (*offerer)->take_channel(), nullptr};
  const auto deadline = Clock::now() + 15s;
  while (!(p.in = p.answerer->take_channel()) && Clock::now() < deadline)
    co_await p.answerer->changes().wait_until(deadline);
  if (!p.in) co_return fail("no incoming channel");
  if (!co_await p.out->wait_open(deadline)) co_return fail("channel did not open");
  co_return p;
}

TEST(WebRtcPeer, ChannelCarriesTextAndBinaryBothWaysInOrder) {
  std::string failure = run([](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto pair = co_await connect_pair(ex, loopback(), loopback());
    if (!pair) co_return pair.error();
    auto& p = *pair;
    if (p.in->label() != "tq") co_return "label " + p.in->label();
    auto sent = co_await p.out->send_text("{\"t\":\"refresh\"}");
    if (!sent) co_return sent.error();
    const auto deadline = Clock::now() + 10s;
    auto e = co_await next(*p.in, deadline);
    if (!e || e->kind != ChannelEvent::Kind::Text || e->data != "{\"t\":\"refresh\"}") co_return "text lost";

    // Many full-size pieces in a burst: flow control holds them, order is kept.
    constexpr int kCount = 300;
    for (int i = 0; i < kCount; ++i) {
      std::string piece(16000, char('a' + i % 26));
      piece[0] = char(i & 0xff);
      piece[1] = char(i >> 8);
      if (auto s = co_await p.in->send_binary(piece); !s) co_return s.error();
    }
    for (int i = 0; i < kCount; ++i) {
      auto got = co_await next(*p.out, deadline);
      if (!got || got->kind != ChannelEvent::Kind::Binary || got->data.size() != 16000) co_return "binary lost";
      if ((unsigned char)got->data[0] != (i & 0xff) || (unsigned char)got->data[1] != (i >> 8)) co_return "out of order";
    }
    if (auto s = co_await p.out->send_binary(std::string(DataChannel::kMaxMessage + 1, 'x')); s)
      co_return "oversized message sent";

    // Texts of any size up to the clipboard's 1 MiB arrive whole, both ways,
    // and a text larger than one message does not get ahead of one sent after it.
    for (std::size_t size : {std::size_t{60'000}, std::size_t{70'000}, std::size_t{1} << 20}) {
      for (auto [from, to] : {std::pair{p.out, p.in}, std::pair{p.in, p.out}}) {
        std::string text(size, 'x');
        for (std::size_t k = 0; k < size; k += 997) text[k] = char('a' + k % 26);
        if (auto s = co_await from->send_text(text); !s) co_return s.error();
        if (auto s = co_await from->send_text("after"); !s) co_return s.error();
        auto got = co_await next(*to, deadline);
        if (!got || got->kind != ChannelEvent::Kind::Text || got->data != text)
          co_return "text of " + std::to_string(size) + " bytes lost";
        got = co_await next(*to, deadline);
        if (!got || got->data != "after") co_return "order lost after a text of " + std::to_string(size) + " bytes";
      }
    }

    p.out->close();
    auto closed = co_await next(*p.in, deadline);
    if (!closed || closed->kind != ChannelEvent::Kind::Closed) co_return "close not seen";
    co_await p.offerer->close();
    co_await p.answerer->close();
    co_return "";
  });
  EXPECT_EQ(failure, "");
}

TEST(WebRtcPeer, BadOfferIsAnErrorNotACrash) {
  std::string failure = run([](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto peer = WebRtcPeer::create(ex, loopback());
    if (!peer) co_return peer.error();
    for (std::string offer : {std::string(), std::string("garbage"), std::string("v=0\r\no=- 0 0 IN IP4 1.2.3.4\r\n")}) {
      auto answer = co_await (*peer)->answer(offer, 1s);
      if (answer) co_return "answered a bad offer: " + offer;
    }
    co_await (*peer)->close();
    co_return "";
  });
  EXPECT_EQ(failure, "");
}

TEST(WebRtcPeer, TheEngineThreadEndsWithTheLastPeer) {
  std::string failure = run([](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto pair = co_await connect_pair(ex, loopback(), loopback());
    if (!pair) co_return pair.error();
    if (test::threads_named("lw-glib") != 1) co_return "no engine thread while peers exist";
    co_await pair->offerer->close();
    co_await pair->answerer->close();
    co_return "";
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(test::threads_named("lw-glib"), 0);
}

TEST(WebRtcPeer, ClosingOneSideClosesTheOthersChannel) {
  std::string failure = run([](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto pair = co_await connect_pair(ex, loopback(), loopback());
    if (!pair) co_return pair.error();
    co_await pair->offerer->close();
    auto e = co_await next(*pair->in, Clock::now() + 10s);
    if (!e || e->kind != ChannelEvent::Kind::Closed) co_return "the far end never noticed";
    co_await pair->answerer->close();
    co_return "";
  });
  EXPECT_EQ(failure, "");
}

// A last text and then the close, as a refusal goes: the far end gets the
// text first, every time. The stack's close once overtook a message not yet
// in its SCTP encoder, and the far end saw the close alone.
TEST(WebRtcPeer, ALastTextArrivesBeforeTheCloseThatFollowsIt) {
  std::string failure = run([](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    for (int round = 0; round < 10; ++round) {
      auto pair = co_await connect_pair(ex, loopback(), loopback());
      if (!pair) co_return pair.error();
      const std::string last = "{\"t\":\"error\",\"round\":" + std::to_string(round) + "}";
      if (auto sent = co_await pair->out->send_text(last); !sent) co_return sent.error();
      pair->out->close();
      co_await pair->offerer->close();
      auto e = co_await next(*pair->in, Clock::now() + 10s);
      if (!e || e->kind != ChannelEvent::Kind::Text || e->data != last)
        co_return "round " + std::to_string(round) + ": the close came without the text";
      co_await pair->answerer->close();
    }
    co_return "";
  });
  EXPECT_EQ(failure, "");
}

// The fingerprint line of a description with its first hex digit changed: the
// description now promises another certificate than the one its peer has.
std::string with_altered_fingerprint(std::string sdp) {
  const std::string key = "a=fingerprint:sha-256 ";
  const auto at = sdp.find(key);
  if (at == std::string::npos) return sdp;
  char& digit = sdp[at + key.size()];
  digit = digit == '0' ? '1' : '0';
  return sdp;
}

// The partner's certificate must be the one its description promised: an
// offer or an answer whose fingerprint was altered on the way (as by someone
// standing in for the partner) gives a connection whose channel never opens
// and delivers nothing, on the side that holds the altered description.
TEST(WebRtcPeer, ACertificateOtherThanTheDescriptionPromisedIsRefused) {
  for (const bool alter_offer : {true, false}) {
    SCOPED_TRACE(alter_offer ? "altered offer" : "altered answer");
    std::string failure = run([alter_offer](asio::any_io_executor ex) -> asio::awaitable<std::string> {
      auto offerer = WebRtcPeer::create(ex, loopback());
      auto answerer = WebRtcPeer::create(ex, loopback());
      if (!offerer || !answerer) co_return "no peer";
      auto offer = co_await (*offerer)->offer("tq", 5s);
      if (!offer) co_return offer.error();
      // (Named first: GCC 12 destroys a conditional's temporary twice inside co_await.)
      std::string offered = alter_offer ? with_altered_fingerprint(*offer) : *offer;
      auto answer = co_await (*answerer)->answer(std::move(offered), 5s);
      if (!answer) co_return answer.error();
      std::string answered = alter_offer ? *answer : with_altered_fingerprint(*answer);
      auto accepted = co_await (*offerer)->accept_answer(std::move(answered));
      if (!accepted) co_return accepted.error();
      auto out = (*offerer)->take_channel();
      // The side holding the true description sends; the other must neither
      // open nor deliver, and count its connection as failed.
      WebRtcPeer& deceived = alter_offer ? **answerer : **offerer;
      const auto deadline = Clock::now() + 10s;
      std::shared_ptr<DataChannel> in;
      while (!(in = (*answerer)->take_channel()) && !deceived.failure_raised() && Clock::now() < deadline)
        co_await (*answerer)->changes().wait_until(deadline);
      if (in && (co_await in->wait_open(Clock::now() + 2s))) (void)co_await in->send_text("from the answerer");
      if (!alter_offer) {
        if (co_await out->wait_open(Clock::now() + 3s)) co_return "the channel opened to a certificate not promised";
      } else if (out->is_open()) {
        (void)co_await out->send_text("from the offerer");
      }
      auto& receiver = alter_offer ? in : out;
      if (receiver) {
        auto e = co_await next(*receiver, Clock::now() + 3s);
        if (e && e->kind != ChannelEvent::Kind::Closed) co_return "a message was delivered: " + e->data;
        if (receiver->is_open()) co_return "the channel is open";
      }
      while (!deceived.failure_raised() && Clock::now() < deadline) co_await deceived.changes().wait_until(deadline);
      if (!deceived.failure_raised()) co_return "the connection does not count as failed";
      co_await (*offerer)->close();
      co_await (*answerer)->close();
      co_return "";
    });
    EXPECT_EQ(failure, "");
  }
}

}  // namespace
}  // namespace lw::p2p
