// hosts.json against a client that registers known hosts again and again, on
// a server in a child process on 127.0.0.1 whose hosts.json holds 200,000
// hosts (some 70 MB):
//   1. what the server writes (bytes it passes to write(), and whole files)
//      and the CPU it uses while one address registers 40 known ids again as
//      fast as the server answers, for 20 s, counted until the server has
//      stopped (its last save included);
//   2. meanwhile, how long a registration of another known host, from another
//      address, once a second, waits for its answer (the slowest).
// Last line: hosts_json_mb_written=X hosts_json_writes=N server_cpu_s=Y
//            registrations=R refused=F slowest_other_registration_ms=Z
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/files.h"
#include "protocol/hashes.h"
#include "server/known_hosts.h"
#include "server_child.h"
#include "support/server/peers.h"
#include "support/server/ws_client.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHosts = 200'000;
constexpr int kFirstId = 300'000'000;
constexpr int kClientIds = 40;
constexpr int kOtherIds = 30;
constexpr auto kRun = std::chrono::seconds(20);

std::string id_of(int n) { return std::to_string(kFirstId + n); }

void write_hosts_file(const std::filesystem::path& data) {
  lw::server::KnownHostTable table;
  const std::string key_hash = lw::protocol::sha256_hex(lw::test::test_device_key());
  for (int i = 0; i < kHosts; ++i) {
    table[id_of(i)] = lw::server::KnownHost{key_hash,
                                            "Workstation " + std::to_string(i) + " of the accounts department",
                                            "Linux",
                                            "0.1.0",
                                            "198.51.100." + std::to_string(i % 250),
                                            1'700'000'000,
                                            i % 10 ? "" : "second floor, by the window",
                                            {},
                                            ""};
  }
  std::filesystem::create_directories(data);
  if (!lw::platform::write_file_atomic(data / "hosts.json", lw::server::format_known_hosts(table), 0600)) std::exit(1);
}

// One registration of a known id; true when the server took it.
bool register_once(std::uint16_t port, const std::string& id, const std::string& from) {
  auto ws = from.empty() ? lw::test::WsClient::connect(port, "/ws/host")
                         : lw::test::WsClient::connect_from(from, "127.0.0.1", port, "/ws/host");
  if (!ws) return false;
  (*ws)->send_text(lw::test::register_message(id));
  auto reply = lw::test::as_json((*ws)->recv());
  return reply.is_object() && reply.value("t", "") == "registered";
}

// Bytes passed to write() and CPU seconds of a process that has exited but
// is not yet reaped.
struct Spent {
  double mb_written = 0;
  double cpu_s = 0;
};
Spent spent(pid_t pid) {
  Spent s;
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("wchar:", 0) == 0) s.mb_written = std::stod(line.substr(6)) / 1e6;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  s.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return s;
}

// Counts the times hosts.json is replaced (temp files' creations watched too,
// so that the kernel merges no two renames into one event).
std::size_t replacements(int fd) {
  std::size_t n = 0;
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    auto got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    for (char* at = buf; at < buf + got;) {
      auto* e = reinterpret_cast<inotify_event*>(at);
      if ((e->mask & IN_MOVED_TO) && e->len && std::string(e->name) == "hosts.json") ++n;
      at += sizeof(inotify_event) + e->len;
    }
  }
  return n;
}

}  // namespace

int main() {
  lw::test::TempDir dir;
  const auto data = dir.path() / "server";
  write_hosts_file(data);
  const double file_mb = static_cast<double>(std::filesystem::file_size(data / "hosts.json")) / 1e6;
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ::inotify_add_watch(watch, data.c_str(), IN_MOVED_TO | IN_CREATE);

  auto child = lw::bench::spawn_server(
      data, {.admin_token = "bench-admin-token",
             .adjust = [](lw::server::ServerOptions& o) { o.threads = 2; },
             .stop_in_order = true});
  const Spent at_start = spent(child.pid);
  std::size_t writes = replacements(watch);  // none yet; drains the queue

  std::atomic<bool> done = false;
  std::atomic<long> slowest_us = 0;
  std::thread other([&] {
    for (int n = 0; !done; ++n) {
      const auto t0 = Clock::now();
      register_once(child.port, id_of(kClientIds + n % kOtherIds), "127.0.0.2");
      const long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
      slowest_us = std::max(slowest_us.load(), us);
      std::this_thread::sleep_until(t0 + std::chrono::seconds(1));
    }
  });
  long registrations = 0, refused = 0;
  const auto until = Clock::now() + kRun;
  for (int n = 0; Clock::now() < until; ++n) {
    if (register_once(child.port, id_of(n % kClientIds), "")) {
      ++registrations;
    } else {
      ++refused;
    }
    writes += replacements(watch);
  }
  done = true;
  other.join();

  // The stop writes what waits; counted before the child is reaped.
  ::close(child.stop_fd);
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT);
  const Spent at_end = spent(child.pid);
  ::waitpid(child.pid, nullptr, 0);
  writes += replacements(watch);
  ::close(watch);

  const double mb = at_end.mb_written - at_start.mb_written;
  const double cpu = at_end.cpu_s - at_start.cpu_s;
  std::printf("hosts.json of %d hosts, %.1f MB; one address registered %d known ids again for %lld s: "
              "%ld registrations taken, %ld refused\n",
              kHosts, file_mb, kClientIds, static_cast<long long>(kRun.count()), registrations, refused);
  std::printf("the server wrote %.1f MB (%zu whole files of hosts.json) and used %.2f s of CPU until it had stopped; "
              "another address's registration once a second waited at most %.1f ms\n",
              mb, writes, cpu, static_cast<double>(slowest_us.load()) / 1000);
  std::printf("hosts_json_mb_written=%.1f hosts_json_writes=%zu server_cpu_s=%.2f registrations=%ld refused=%ld "
              "slowest_other_registration_ms=%.1f\n",
              mb, writes, cpu, registrations, refused, static_cast<double>(slowest_us.load()) / 1000);
  return 0;
}
