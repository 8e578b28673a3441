#include "support/net/net_namespaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace lw::test {

namespace {

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Where `ip netns exec` finds the files it puts over /etc's for the namespace.
std::filesystem::path etc_dir(const std::string& name) { return std::filesystem::path("/etc/netns") / name; }

}  // namespace

Result<std::unique_ptr<NetNamespacePair>> NetNamespacePair::create() {
  static std::atomic<int> counter{0};
  const std::string tag = std::to_string(getpid()) + "x" + std::to_string(counter++);
  std::unique_ptr<NetNamespacePair> pair(new NetNamespacePair);
  pair->names_[A] = "lwtest-" + tag + "-a";
  pair->names_[B] = "lwtest-" + tag + "-b";
  if (sh("ip netns add " + pair->names_[A]) != 0)
    return fail("cannot create a network namespace (needs root or CAP_SYS_ADMIN)");
  if (sh("ip netns add " + pair->names_[B]) != 0) {
    sh("ip netns del " + pair->names_[A]);
    return fail("cannot create a second network namespace");
  }
  const std::string a = pair->names_[A], b = pair->names_[B];
  const std::string link = "lw" + tag;  // interface names stay under 15 bytes
  pair->link_ = link;
  const std::string steps[] = {
      "ip -n " + a + " link add " + link + "a type veth peer name " + link + "b netns " + b,
      "ip -n " + a + " addr add " + kAddressA + "/24 dev " + link + "a",
      "ip -n " + b + " addr add " + kAddressB + "/24 dev " + link + "b",
      "ip -n " + a + " link set lo up",
      "ip -n " + b + " link set lo up",
      "ip -n " + a + " link set " + link + "a up",
      "ip -n " + b + " link set " + link + "b up",
      "ip -n " + a + " route add default via " + kAddressB,
  };
  for (const auto& step : steps) {
    if (sh(step) != 0) return fail("network namespace set-up failed: " + step);
  }
  return pair;
}

Result<void> NetNamespacePair::ip(Side side, const std::string& args) const {
  if (sh("ip -n " + names_[side] + " " + args) != 0) return fail("ip " + args + " failed in " + names_[side]);
  return {};
}

NetNamespacePair::~NetNamespacePair() {
  if (silent_name_server_ >= 0) ::close(silent_name_server_);
  for (int side = A; side <= B; ++side) {
    if (own_resolv_conf_[side]) {
      std::error_code ignored;
      std::filesystem::remove_all(etc_dir(names_[side]), ignored);
    }
    if (!names_[side].empty()) sh("ip netns del " + names_[side]);  // takes the veth pair with it
  }
}

Result<void> NetNamespacePair::silence_name_server(Side side) {
  const Side other = side == A ? B : A;
  const char* address = other == A ? kAddressA : kAddressB;
  if (silent_name_server_ < 0) {
    // Bound there and never answered: queries arrive, no answer and no refusal goes back.
    run_in(other, [this, address] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(53);
      ::inet_pton(AF_INET, address, &at.sin_addr);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
        silent_name_server_ = fd;
      } else if (fd >= 0) {
        ::close(fd);
      }
    });
    if (silent_name_server_ < 0) return fail("cannot bind a silent name server");
  }
  std::error_code ec;
  std::filesystem::create_directories(etc_dir(names_[side]), ec);
  own_resolv_conf_[side] = true;
  std::ofstream out(etc_dir(names_[side]) / "resolv.conf");
  out << "nameserver " << address << "\n";
  out.close();
  if (ec || !out) return fail("cannot write " + (etc_dir(names_[side]) / "resolv.conf").string());
  return {};
}

void NetNamespacePair::drop_name_queries() const {
  char query[1500];
  while (silent_name_server_ >= 0 && ::recv(silent_name_server_, query, sizeof query, MSG_DONTWAIT) > 0) {
  }
}

bool NetNamespacePair::name_asked(std::string_view host, std::chrono::milliseconds limit) const {
  // The name as a query carries it: each label after its length.
  std::string wire;
  for (std::size_t at = 0; at <= host.size();) {
    const std::size_t dot = std::min(host.find('.', at), host.size());
    wire += static_cast<char>(dot - at);
    wire += host.substr(at, dot - at);
    at = dot + 1;
  }
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  wire = lower(wire);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char query[1500];
  while (silent_name_server_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{silent_name_server_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) return false;
    const ssize_t n = ::recv(silent_name_server_, query, sizeof query, MSG_DONTWAIT);
    // (Resolvers may mix the case of a name's letters.)
    if (n > 0 && lower(std::string(query, static_cast<std::size_t>(n))).find(wire) != std::string::npos) return true;
  }
  return false;
}

std::thread NetNamespacePair::spawn_in(Side side, std::function<void()> fn) const {
  const std::string path = "/var/run/netns/" + names_[side];
  const std::string resolv_conf = own_resolv_conf_[side] ? (etc_dir(names_[side]) / "resolv.conf").string() : "";
  return std::thread([path, resolv_conf, fn = std::move(fn)] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();  // never run in the wrong namespace
    ::close(fd);
    if (!resolv_conf.empty()) {
      // As `ip netns exec` does, in a mount namespace of this thread's own.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
          ::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        std::abort();
    }
    fn();
  });
}

void NetNamespacePair::run_in(Side side, std::function<void()> fn) const { spawn_in(side, std::move(fn)).join(); }

}  // namespace lw::test
