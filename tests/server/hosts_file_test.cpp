// hosts.json under a stream of registrations, through a real server on
// 127.0.0.1 with a table of many hosts: known hosts that come back share a
// write, and a new id is in the file by the time the host hears of it.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "protocol/hashes.h"
#include "server/audit.h"
#include "server/known_hosts.h"
#include "support/server/logged_lines.h"
#include "support/server/peers.h"
#include "support/server/test_server.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace lw::server {
namespace {

using nlohmann::json;
using test::WsClient;
using namespace std::chrono_literals;

// Counts the times a file in `dir` is replaced by a rename, as the server
// writes hosts.json. The creations of the temp files are watched too: the
// kernel merges a rename's event into an unread one just like it.
class Replacements {
 public:
  explicit Replacements(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CREATE);
  }
  ~Replacements() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Replacements of `name` since the last call.
  std::size_t of(const std::string& name) {
    std::size_t n = 0;
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
      auto got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) break;
      for (char* at = buf; at < buf + got;) {
        auto* e = reinterpret_cast<inotify_event*>(at);
        if ((e->mask & IN_MOVED_TO) && e->len && name == e->name) ++n;
        at += sizeof(inotify_event) + e->len;
      }
    }
    return n;
  }

 private:
  int fd_;
};

// A data folder whose hosts.json holds `count` hosts with ids from `first`,
// all with the test's device key, last seen at 1.
std::filesystem::path data_with_hosts(const test::TempDir& dir, int first, int count) {
  KnownHostTable table;
  const std::string key_hash = protocol::sha256_hex(test::test_device_key());
  for (int i = 0; i < count; ++i) {
    table[std::to_string(first + i)] =
        KnownHost{key_hash, "PC " + std::to_string(i), "Linux", "0.1.0", "192.0.2.1", 1, "", {}, ""};
  }
  const auto data = dir.path() / "server";
  std::filesystem::create_directories(data);
  EXPECT_TRUE(platform::write_file_atomic(data / "hosts.json", format_known_hosts(table), 0600));
  return data;
}

json register_once(std::uint16_t port, const std::string& id) {
  auto ws = WsClient::connect(port, "/ws/host");
  if (!ws) return json{{"connect", ws.error()}};
  (*ws)->send_text(test::register_message(id));
  return test::as_json((*ws)->recv());
}

KnownHostTable file_table(const std::filesystem::path& data) {
  return parse_known_hosts(platform::read_file(data / "hosts.json").value_or(""));
}

// 150 registrations of 30 known hosts make no more than one write of
// hosts.json (2,000 hosts): they refresh only what says when and from where a
// host was last seen, which waits to share a write. What they refreshed is in
// the file once the server stops.
TEST(HostsFile, KnownHostsThatComeBackShareAWrite) {
  test::TempDir dir;
  auto options = test::TestServer::defaults();
  options.data_dir = data_with_hosts(dir, 700000, 2000);
  ManualClock clock;
  options.clock = &clock;
  Replacements replaced(options.data_dir);
  ASSERT_TRUE(replaced.ok());
  test::TestServer server(options);
  clock.set_unix_secs(1'800'000'000);

  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 30; ++i) {
      ASSERT_EQ(register_once(server.port(), std::to_string(700000 + i)).value("t", ""), "registered");
    }
  }
  EXPECT_LE(replaced.of("hosts.json"), 1u);
  server.stop();
  EXPECT_EQ(replaced.of("hosts.json"), 1u) << "the stop writes what waits";
  auto table = file_table(options.data_dir);
  ASSERT_EQ(table.size(), 2000u);
  EXPECT_EQ(table["700000"].last_seen, 1'800'000'000u);
  EXPECT_EQ(table["700000"].last_ip, "127.0.0.1");
  EXPECT_EQ(table["700000"].name, "Test PC");
  EXPECT_EQ(table["700030"].last_seen, 1u);
}

// With 20,000 hosts in the file (some 8 MB, a while to write), each new id is
// in hosts.json when its host is told it has registered.
TEST(HostsFile, ANewIdIsInTheFileWhenItsHostHearsOfIt) {
  test::TempDir dir;
  auto options = test::TestServer::defaults();
  options.data_dir = data_with_hosts(dir, 700000, 20000);
  test::TestServer server(options);
  for (const std::string asked : {"", "123456", ""}) {
    auto reply = register_once(server.port(), asked);
    ASSERT_EQ(reply.value("t", ""), "registered") << reply;
    const std::string id = reply["id"];
    EXPECT_TRUE(file_table(options.data_dir).contains(id)) << id;
  }
}

// At its ceiling of 30 ids, all of hosts that registered once in the last
// hour and went, the server gives a newcomer the place of the least recently
// seen of them: the newcomer's id is in hosts.json, and the one it replaced
// gone from it, when its host hears of it; the log and the audit say which
// went, where it was last seen and why.
TEST(HostsFile, ANewcomerAtTheCeilingTakesThePlaceOfAnIdThatCameOnce) {
  constexpr std::uint64_t now = 1'800'000'000;
  test::TempDir dir;
  auto options = test::TestServer::defaults();
  ManualClock clock;
  clock.set_unix_secs(static_cast<std::int64_t>(now));
  options.clock = &clock;
  options.registrations.max_known_ids = 30;
  options.data_dir = dir.path() / "server";
  KnownHostTable table;
  for (int i = 0; i < 30; ++i) {
    const auto ip = "10." + std::to_string(i % 10) + ".0." + std::to_string(i / 10 + 1);
    const std::uint64_t seen = now - 3600 + static_cast<std::uint64_t>(i) * 60;
    table[std::to_string(700000 + i)] = KnownHost{std::string(64, 'a'), "PC", "Linux", "0.1.0", ip, seen, "", seen, ip};
  }
  std::filesystem::create_directories(options.data_dir);
  ASSERT_TRUE(platform::write_file_atomic(options.data_dir / "hosts.json", format_known_hosts(table), 0600));
  test::LoggedLines logged;
  test::TestServer server(options);

  auto reply = register_once(server.port(), "");
  ASSERT_EQ(reply.value("t", ""), "registered") << reply;
  const std::string id = reply["id"];
  auto file = file_table(options.data_dir);
  EXPECT_TRUE(file.contains(id));
  EXPECT_FALSE(file.contains("700000"));
  EXPECT_EQ(file.size(), 30u);
  EXPECT_EQ(logged.count("host dropped host_id=700000 ip=10.0.0.1 "), 1u) << logged.text();
  std::optional<AuditEntry> dropped;
  EXPECT_TRUE(test::wait_for([&] {
    for (const auto& e : read_audit(options.data_dir / "audit.log", 10)) {
      if (e.event == "host_dropped") dropped = e;
    }
    return dropped.has_value();
  }));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->host_id, "700000");
  EXPECT_EQ(dropped->ip, "10.0.0.1");
  EXPECT_EQ(dropped->detail, "on probation: not seen again a day after its first registration; its place went to " + id);
}

}  // namespace
}  // namespace lw::server
