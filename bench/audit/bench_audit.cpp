// The audit journal against hostile peers, on a server in a child process (so
// its memory is measured alone) on 127.0.0.1:
//   1. the bytes audit.log grows by each time one host registers again with a
//      15,000-character name (and os and version of 500): its host_online and
//      host_offline lines;
//   2. the server's peak memory growth over three reads of
//      /api/audit?limit=5000 of an audit.log written by an earlier version,
//      48 MiB of entries with 1 MiB reasons among ordinary ones.
// Exits non-zero when a target is missed.
// Last line: audit_bytes_per_registration=X audit_read_peak_mib=Y
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "server/audit.h"
#include "server/server.h"
#include "server_child.h"
#include "support/server/http_client.h"
#include "support/server/peers.h"
#include "support/server/ws_client.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kAdminToken = "bench-admin-token";
// As often as one id may register in a minute.
constexpr int kRegistrations = 6;
constexpr int kLongEntries = 48;
constexpr std::size_t kLongReason = 1u << 20;
constexpr int kOrdinaryPerLong = 20;
constexpr int kReads = 3;

using lw::bench::ServerChild;
using lw::bench::status_kib;
using lw::bench::stop_server;

ServerChild spawn_server(const std::filesystem::path& data) {
  return lw::bench::spawn_server(data, {.admin_token = kAdminToken,
                                        .adjust = [](lw::server::ServerOptions& o) { o.threads = 2; },
                                        .stop_in_order = true});
}

lw::test::HttpReply admin_get(std::uint16_t port, const std::string& target) {
  return lw::test::http_request(port, "GET", target, {{"authorization", std::string("Bearer ") + kAdminToken}});
}

std::size_t count_lines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Bytes audit.log gains per registration of a host with long texts.
double bytes_per_registration() {
  lw::test::TempDir dir;
  const auto data = dir.path() / "server";
  auto child = spawn_server(data);
  nlohmann::json reg{{"t", "register"},
                     {"id", nullptr},
                     {"key", lw::test::test_device_key()},
                     {"name", std::string(15000, 'n')},
                     {"os", std::string(500, 'o')},
                     {"version", std::string(500, 'v')}};
  const auto t0 = Clock::now();
  for (int i = 0; i < kRegistrations; ++i) {
    auto ws = lw::test::WsClient::connect(child.port, "/ws/host");
    if (!ws) std::exit(1);
    (*ws)->send_text(reg.dump());
    auto reply = lw::test::as_json((*ws)->recv());
    if (reply.value("t", "") != "registered") {
      std::fprintf(stderr, "registration %d refused: %s\n", i, reply.dump().c_str());
      std::exit(1);
    }
    reg["id"] = reply["id"];
    (*ws)->close();
    (*ws)->recv();
  }
  const auto file = data / "audit.log";
  lw::test::wait_for([&] {
    admin_get(child.port, "/api/audit?limit=1");  // waits for what was appended
    return count_lines(file) >= 2 * kRegistrations;
  });
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto bytes = std::filesystem::file_size(file);
  stop_server(child);
  std::printf("%d registrations with a 15,000-character name: audit.log grew %.2f MB in %.1f s, %.0f bytes each "
              "(target <= 1024)\n",
              kRegistrations, static_cast<double>(bytes) / 1e6, secs, static_cast<double>(bytes) / kRegistrations);
  return static_cast<double>(bytes) / kRegistrations;
}

// The server's peak memory growth over three reads of a log of long lines.
double read_peak_growth_mib() {
  lw::test::TempDir dir;
  const auto data = dir.path() / "server";
  std::filesystem::create_directories(data);
  {
    std::ofstream out(data / "audit.log", std::ios::binary);
    std::uint64_t ts = 1'700'000'000;
    for (int i = 0; i < kLongEntries; ++i) {
      out << lw::server::format_audit_entry({ts++, "auth_failed", "123456789", 1, "127.0.0.1",
                                             std::string(kLongReason, 'r')})
          << '\n';
      for (int j = 0; j < kOrdinaryPerLong; ++j) {
        out << lw::server::format_audit_entry({ts++, "connect_attempt", "123456789", 2, "127.0.0.1", ""}) << '\n';
      }
    }
  }
  const double file_mib = static_cast<double>(std::filesystem::file_size(data / "audit.log")) / (1 << 20);
  auto child = spawn_server(data);
  const long before = status_kib(child.pid, "VmHWM");
  std::size_t entries = 0;
  double slowest_ms = 0;
  for (int i = 0; i < kReads; ++i) {
    const auto t0 = Clock::now();
    try {
      auto reply = admin_get(child.port, "/api/audit?limit=5000");
      entries = nlohmann::json::parse(reply.body, nullptr, false).size();
    } catch (const std::exception& e) {
      std::printf("read %d failed: %s\n", i + 1, e.what());
    }
    slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const long after = status_kib(child.pid, "VmHWM");
  stop_server(child);
  const double growth = static_cast<double>(after - before) / 1024;
  std::printf("%d reads of /api/audit?limit=5000 over a %.0f MiB log with %d lines of 1 MiB: %zu entries each, "
              "slowest %.0f ms; server peak %.1f -> %.1f MiB, +%.1f MiB (target <= 16)\n",
              kReads, file_mib, kLongEntries, entries, slowest_ms, static_cast<double>(before) / 1024,
              static_cast<double>(after) / 1024, growth);
  return growth;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const double per_registration = bytes_per_registration();
  const double growth = read_peak_growth_mib();
  std::printf("audit_bytes_per_registration=%.0f audit_read_peak_mib=%.1f\n", per_registration, growth);
  return per_registration <= 1024 && growth <= 16 ? 0 : 1;
}
