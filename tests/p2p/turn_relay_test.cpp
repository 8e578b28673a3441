// A TURN-only connection: coturn started on loopback with a static user, both
// webrtcbin peers limited to relay candidates.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "p2p/webrtc_peer.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace lw::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A UDP port that was free a moment ago.
int free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Whether a socket is bound to 127.0.0.1:`port` (UDP): ours cannot be then.
bool udp_port_taken(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return taken;
}

// coturn on 127.0.0.1 with the user "lw:secret", stopped with the fixture.
class Coturn {
 public:
  Coturn() : port_(free_udp_port()) {
    const std::string port = std::to_string(port_);
    const std::string log = (dir_.path() / "turn.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("turnserver", "turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
               ("--listening-port=" + port).c_str(), "--min-port=49152", "--max-port=65535", "--lt-cred-mech",
               "--user=lw:secret", "--realm=lanternwick.test", "--no-tls", "--no-dtls", "--no-cli",
               "--allow-loopback-peers", "--no-multicast-peers", "--no-stdout-log", "--simple-log",
               ("--log-file=" + log).c_str(), "--pidfile=/dev/null", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // It binds within milliseconds here, within seconds on a busy machine.
    lw::test::wait_for([this] { return udp_port_taken(port_); }, std::chrono::seconds(30));
  }
  ~Coturn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }

 private:
  test::TempDir dir_;
  int port_;
  pid_t pid_ = -1;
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
  ASSERT_TRUE(turn.running());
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
