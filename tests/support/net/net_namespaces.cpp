#include "support/net/net_namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace lw::test {

namespace {

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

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

NetNamespacePair::~NetNamespacePair() {
  for (const auto& name : names_) {
    if (!name.empty()) sh("ip netns del " + name);  // takes the veth pair with it
  }
}

std::thread NetNamespacePair::spawn_in(Side side, std::function<void()> fn) const {
  const std::string path = "/var/run/netns/" + names_[side];
  return std::thread([path, fn = std::move(fn)] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();  // never run in the wrong namespace
    ::close(fd);
    fn();
  });
}

void NetNamespacePair::run_in(Side side, std::function<void()> fn) const { spawn_in(side, std::move(fn)).join(); }

}  // namespace lw::test
