// A direct-path viewer as a program of its own, so that tests can kill or freeze
// it: `direct_viewer <host id> [first text]` offers a "tq" channel to the host
// through the topic service named by OSTRANE_SIGNAL_URL (ICE on the addresses of
// LANTERNWICK_ICE_ADDRESSES), sends the first text once the channel is open, and
// then prints one line per event until the channel closes:
//   "open", "text <bytes>", "binary <bytes>", "closed", or "failed: <why>".
// After "open" come "local <fingerprint>" and "remote <fingerprint>", the
// channel's certificates as they were verified, and after each "text" line
// "says <text>", for texts of one line and at most 16 KiB.
// Each line of its standard input goes over the channel as a text; when the
// input ends it closes the channel and the connection.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "p2p/viewer_signal.h"
#include "p2p/webrtc_peer.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lw::p2p::ChannelEvent;

void say(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: direct_viewer <host id> [first text]\n";
    return 2;
  }
  const std::string id = argv[1];
  const std::string first = argc > 2 ? argv[2] : "";

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  auto strand = asio::make_strand(io);
  auto on_strand = [&](auto body) { return asio::co_spawn(strand, body(), asio::use_future).get(); };
  auto finish = [&](int code) {
    work.reset();
    io.stop();
    loop.join();
    return code;
  };

  // Each step's error text, empty when it went well.
  std::shared_ptr<lw::p2p::WebRtcPeer> peer;
  std::string offer;
  std::string error = on_strand([&]() -> asio::awaitable<std::string> {
    auto created = lw::p2p::WebRtcPeer::create(strand, lw::p2p::PeerOptions{});
    if (!created) co_return created.error();
    peer = *created;
    auto made = co_await peer->offer("tq", 3s);
    if (!made) co_return made.error();
    offer = *made;
    co_return "";
  });
  if (!error.empty()) {
    say("failed: " + error);
    return finish(1);
  }
  auto answer = lw::p2p::p2p_signal(id, offer);
  if (!answer) {
    say("failed: " + answer.error());
    return finish(1);
  }
  std::shared_ptr<lw::p2p::DataChannel> channel;
  std::optional<lw::p2p::VerifiedCertificates> certificates;
  error = on_strand([&]() -> asio::awaitable<std::string> {
    auto accepted = co_await peer->accept_answer(answer->sdp);
    if (!accepted) co_return accepted.error();
    channel = peer->take_channel();
    if (!channel || !co_await channel->wait_open(Clock::now() + 10s)) co_return "the channel did not open";
    certificates = peer->verified_certificates();
    if (!first.empty()) {
      auto sent = co_await channel->send_text(first);
      if (!sent) co_return sent.error();
    }
    co_return "";
  });
  if (!error.empty()) {
    say("failed: " + error);
    return finish(1);
  }
  say("open");
  if (certificates) {
    say("local " + certificates->local);
    say("remote " + certificates->remote);
  }

  auto events = asio::co_spawn(strand, [&, ch = channel]() -> asio::awaitable<void> {
    for (;;) {
      auto e = ch->poll_event();
      if (!e) {
        co_await ch->changes().wait_until(Clock::now() + 1s);
        continue;
      }
      if (e->kind == ChannelEvent::Kind::Closed) break;
      say(std::string(e->kind == ChannelEvent::Kind::Text ? "text " : "binary ") + std::to_string(e->data.size()));
      if (e->kind == ChannelEvent::Kind::Text && e->data.size() <= 16 * 1024 && e->data.find('\n') == std::string::npos)
        say("says " + e->data);
    }
    say("closed");
  }, asio::use_future);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    on_strand([&]() -> asio::awaitable<void> {
      if (auto sent = co_await channel->send_text(line); !sent) say("failed: " + sent.error());
    });
  }
  on_strand([&]() -> asio::awaitable<void> {
    channel->close();
    co_await peer->close();
  });
  events.get();
  return finish(0);
}
