// `lanternwick host` on the network, as a process inside a namespace: it
// answers LAN queries, exposes its in-process server through the tunnel client
// when Internet access is on, leaves no tunnel client behind when a signal
// stops it, and names its viewer page where other computers reach it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "fake_tunnel.h"
#include "host/config.h"
#include "net/lan_discovery.h"
#include "net_namespaces_guard.h"
#include "platform/files.h"
#include "protocol/hashes.h"
#include "support/temp_dir.h"

namespace lw::net {
namespace {

namespace fs = std::filesystem;
using lw::test::NetNamespacePair;
using namespace std::chrono_literals;

// The program inside a namespace, its standard output on a pipe.
class Program {
 public:
  Program(const std::string& netns, const std::vector<std::string>& env, std::vector<std::string> args) {
    const std::string ns_path = "/var/run/netns/" + netns;
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(LW_PROGRAM)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    int ns = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
      dup2(fds[1], 1);
      int null_fd = ::open("/dev/null", O_RDONLY);
      dup2(null_fd, 0);
      execve(LW_PROGRAM, argv.data(), envp.data());
      _exit(127);
    }
    ::close(ns);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // Reads standard output until a line contains `text` (a line read already
  // counts too: the program prints its lines in no fixed order); false after `limit`.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 60s) {
    if (lines_.find(text) != std::string::npos) return true;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (auto at = seen_.find('\n'); at != std::string::npos; at = seen_.find('\n')) {
        std::string line = seen_.substr(0, at);
        seen_.erase(0, at + 1);
        lines_ += line + "\n";
        if (line.find(text) != std::string::npos) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::string& lines() const { return lines_; }

  // Everything it prints until it ends, and its exit code. (A command that
  // takes a second here took more than ten on a machine whose every core was busy.)
  std::pair<std::string, int> finish() {
    wait_for("\x01never\x01", 90s);
    return {lines_, stop(0)};
  }

  int stop(int sig) {
    if (sig) kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string seen_;
  std::string lines_;
  bool waited_ = false;
};

TEST(HostCommandNet, AnswersLanQueriesExposesAndLeavesNoTunnelBehind) {
  LW_NETNS_PAIR_OR_SKIP(pair);
  lw::test::TempDir dir;
  const fs::path config_dir = dir.path() / "config" / "Lanternwick";
  const fs::path fake = dir.path() / "fake";
  fs::create_directories(config_dir);
  fs::create_directories(fake);
  // Internet access on in host.json, no team code: nothing is announced anywhere.
  host::HostConfig config = host::fresh_host_config();
  config.name = "pc-b";
  config.server = "http://127.0.0.1:21118";
  config.run_server = true;
  config.internet = true;
  ASSERT_TRUE(host::save_host_config_to(config_dir / "host.json", config));
  const std::string script = lw::test::fake_tunnel_script(fake, 1'000'001);
  ASSERT_TRUE(platform::write_file_atomic(config_dir / "cloudflared", script, 0755));

  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (dir.path() / "config").string(), "HOME=" + dir.path().string(),
                    "OSTRANE_TEST_PATTERN=1", "LANTERNWICK_TUNNEL_SHA256=" + protocol::sha256_hex(script),
                    "PATH=/usr/bin:/bin"};
  Program host(pair->name(NetNamespacePair::B), env, {"host"});
  ASSERT_TRUE(host.wait_for("ID: ")) << host.lines();
  ASSERT_TRUE(host.wait_for("Internet: online at https://alpha-beta.trycloudflare.com")) << host.lines();
  std::ifstream args(fake / "args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "tunnel --no-autoupdate --url http://127.0.0.1:21118");

  pair->run_in(NetNamespacePair::A, [&] {
    auto answers = discover_blocking(discovery_targets(), Query::server(), 5s, false);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].name, "pc-b");
    EXPECT_EQ(answers[0].server, "http://10.211.0.2:21118");
    EXPECT_TRUE(answers[0].is_server);
    ASSERT_TRUE(answers[0].id);
    EXPECT_NE(host.lines().find("ID: " + *answers[0].id), std::string::npos) << host.lines();
  });

  // The commands for the same, from the other side of the link.
  auto [listed, listed_code] = Program(pair->name(NetNamespacePair::A), env, {"discover", "--json"}).finish();
  EXPECT_EQ(listed_code, 0);
  EXPECT_NE(listed.find(R"("name":"pc-b","server":"http://10.211.0.2:21118","is_server":true)"), std::string::npos)
      << listed;
  auto [typed, typed_code] = Program(pair->name(NetNamespacePair::A), env, {"discover", "10.211.0.2"}).finish();
  EXPECT_EQ(typed_code, 0);
  EXPECT_TRUE(typed.starts_with("http://10.211.0.2:21118\tid ")) << typed;

  EXPECT_EQ(host.stop(SIGTERM), 0) << host.lines();
  for (int pid : lw::test::read_pids(fake / "pids")) EXPECT_TRUE(lw::test::process_gone(pid)) << pid;
  for (int pid : lw::test::read_pids(fake / "sleepers"))
    EXPECT_TRUE(lw::test::eventually([&] { return lw::test::process_gone(pid); })) << pid;

  // Killed outright, the program still takes its tunnel client with it.
  Program killed(pair->name(NetNamespacePair::B), env, {"host"});
  ASSERT_TRUE(killed.wait_for("Internet: online at")) << killed.lines();
  killed.stop(SIGKILL);
  const auto pids = lw::test::read_pids(fake / "pids");
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(lw::test::eventually([&] { return lw::test::process_gone(pids[1]); }));
  for (int pid : lw::test::read_pids(fake / "sleepers")) ::kill(pid, SIGKILL);  // its own child is orphaned
}

// One HTTP GET on a fresh connection from this thread's namespace; the reply
// as read until the server closes, empty when nothing answers.
std::string http_get(const char* address, std::uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// The `Viewer:` line names the in-process server where other computers reach
// it, as the status line does: the address towards the network where there is
// one (side A has a default route through B), 127.0.0.1 where there is none.
TEST(HostCommandNet, TheViewerAddressIsTheOneOtherComputersReach) {
  LW_NETNS_PAIR_OR_SKIP(pair);
  struct Case {
    NetNamespacePair::Side side;
    std::string server;
  };
  for (const Case& c : {Case{NetNamespacePair::A, std::string("http://") + NetNamespacePair::kAddressA + ":21118"},
                        Case{NetNamespacePair::B, "http://127.0.0.1:21118"}}) {
    SCOPED_TRACE(c.server);
    lw::test::TempDir dir;
    const fs::path config_dir = dir.path() / "config" / "Lanternwick";
    fs::create_directories(config_dir);
    host::HostConfig config = host::fresh_host_config();
    config.direct_path = false;
    ASSERT_TRUE(host::save_host_config_to(config_dir / "host.json", config));
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
                                          "HOME=" + dir.path().string(), "OSTRANE_TEST_PATTERN=1", "PATH=/usr/bin:/bin"};
    Program host(pair->name(c.side), env, {"host"});
    ASSERT_TRUE(host.wait_for("Viewer: ") && host.wait_for("Status: rendezvous server running")) << host.lines();
    EXPECT_NE(host.lines().find("Status: rendezvous server running at " + c.server + "\n"), std::string::npos)
        << host.lines();
    const std::string viewer = "Viewer: " + c.server;
    const auto at = host.lines().find(viewer + "/?id=");
    ASSERT_NE(at, std::string::npos) << host.lines();
    const std::string target = host.lines().substr(at + viewer.size(), host.lines().find('\n', at) - at - viewer.size());
    if (c.side == NetNamespacePair::A) {
      // From the other computer: the viewer page.
      std::string reply;
      pair->run_in(NetNamespacePair::B, [&] { reply = http_get(NetNamespacePair::kAddressA, 21118, target); });
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 200);
      EXPECT_NE(reply.find("id=\"pid\""), std::string::npos) << "the viewer page";
    }
    EXPECT_EQ(host.stop(SIGTERM), 0) << host.lines();
  }
}

TEST(HostCommandNet, WakeSendsTheMagicPacket) {
  LW_NETNS_PAIR_OR_SKIP(pair);
  std::string got;
  std::promise<void> bound;
  auto listening = bound.get_future();
  std::thread listener = pair->spawn_in(NetNamespacePair::B, [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    bound.set_value();
    ASSERT_TRUE(ok);
    timeval tv{30, 0};  // two runs of the program start first, slowly under the sanitizers
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
    ::close(fd);
  });
  listening.wait();
  auto [refused, refused_code] =
      Program(pair->name(NetNamespacePair::A), {}, {"wake", "01:00:5E:00:00:01", "10.211.0.255"}).finish();
  EXPECT_EQ(refused_code, 2) << "a group address refuses the command line, before anything is sent";
  auto [sent, sent_code] = Program(pair->name(NetNamespacePair::A), {}, {"wake", "0:11:22:aa:bb:cc", "10.211.0.255"}).finish();
  EXPECT_EQ(sent_code, 0) << sent;
  listener.join();
  std::string expected(6, '\xff');
  for (int i = 0; i < 16; ++i) expected += std::string("\x00\x11\x22\xaa\xbb\xcc", 6);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace lw::net
