// A TURN-only connection: coturn started on loopback with a static user, both
// webrtcbin peers limited to relay candidates.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "p2p/webrtc_peer.h"
#include "support/held_ports.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace lw::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The text of a file so far ("" when there is none yet).
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// coturn on 127.0.0.1 with the user "lw:secret", stopped with the fixture. It
// takes its port by number and, while another program holds that port, keeps
// trying it, running on: each start waits until coturn holds its port or its
// log says it cannot bind it, and then starts it again on another port.
class Coturn {
 public:
  Coturn() {
    for (int attempt = 0; attempt < 10 && !ready_; ++attempt) {
      stop();
      port_ = lw::test::port_to_offer();
      start();
      // It binds within milliseconds here, within seconds on a busy machine.
      lw::test::wait_for([this] { return holds_its_port() || refused() || !running(); });
      ready_ = holds_its_port();
    }
  }
  ~Coturn() { stop(); }
  // Running, and holding the port it was given.
  bool ready() const { return ready_ && running(); }
  // Why it is not ready.
  std::string log() const { return "port " + std::to_string(port_) + ", log:\n" + read_text(log_file()); }
  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }

 private:
  std::filesystem::path log_file() const { return dir_.path() / ("turn-" + std::to_string(port_) + ".log"); }
  void start() {
    const std::string port = std::to_string(port_);
    const std::string log = log_file().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("turnserver", "turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
               ("--listening-port=" + port).c_str(), "--min-port=49152", "--max-port=65535", "--lt-cred-mech",
               "--user=lw:secret", "--realm=lanternwick.test", "--no-tls", "--no-dtls", "--no-cli",
               "--allow-loopback-peers", "--no-multicast-peers", "--no-stdout-log", "--simple-log",
               ("--log-file=" + log).c_str(), "--pidfile=/dev/null", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  void stop() {
    if (running()) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  bool holds_its_port() const { return pid_ > 0 && lw::test::holds_port(pid_, lw::test::Transport::Udp, port_); }
  // Its log says another program holds the port ("Cannot bind ... listener socket to addr ...").
  bool refused() const { return read_text(log_file()).find("Cannot bind") != std::string::npos; }

  test::TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

bool only_relay_candidates(const std::string& sdp) {
  bool any = false;
  for (std::size_t at = sdp.find("a=candidate"); at != std::string::npos; at = sdp.find("a=candidate", at + 1)) {
    std::string line = sdp.substr(at, sdp.find('\n', at) - at);
    if (line.find(" typ relay") == std::string::npos) return false;
    any = true;
  }
  return any;
}

TEST(TurnRelay, ChannelOpensOverRelayCandidatesOnly) {
  if (::system("command -v turnserver >/dev/null 2>&1") != 0) GTEST_SKIP() << "coturn is not installed";
  Coturn turn;
  ASSERT_TRUE(turn.ready()) << turn.log();
  PeerOptions options;
  options.local_addresses = {"127.0.0.1"};
  options.relay_only = true;
  options.ice_servers = {IceServer{{turn.url()}, "lw", "secret"}};

  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto fut = asio::co_spawn(strand, [&]() -> asio::awaitable<std::string> {
    auto a = WebRtcPeer::create(strand, options);
    auto b = WebRtcPeer::create(strand, options);
    if (!a || !b) co_return "peer not created";
    // Gathering ends once the relay is allocated; the limit only matters on a
    // machine too busy to allocate it soon.
    auto offer = co_await (*a)->offer("tq", lw::test::kPatience);
    if (!offer) co_return offer.error();
    if (!only_relay_candidates(*offer)) co_return "offer: " + *offer;
    auto answer = co_await (*b)->answer(*offer, lw::test::kPatience);
    if (!answer) co_return answer.error();
    if (!only_relay_candidates(*answer)) co_return "answer: " + *answer;
    if (auto ok = co_await (*a)->accept_answer(*answer); !ok) co_return ok.error();
    auto out = (*a)->take_channel();
    const auto deadline = Clock::now() + 15s;
    if (!co_await out->wait_open(deadline)) co_return "channel did not open over TURN";
    std::shared_ptr<DataChannel> in;
    while (!(in = (*b)->take_channel()) && Clock::now() < deadline) co_await (*b)->changes().wait_until(deadline);
    if (!in) co_return "no incoming channel";
    (void)co_await out->send_text("over the relay");
    std::optional<ChannelEvent> e;
    while (!(e = in->poll_event()) && Clock::now() < deadline) co_await in->changes().wait_until(deadline);
    if (!e || e->data != "over the relay") co_return "message lost";
    co_await (*a)->close();
    co_await (*b)->close();
    co_return "";
  }, asio::use_future);
  io.run();
  EXPECT_EQ(fut.get(), "");
}

}  // namespace
}  // namespace lw::p2p
