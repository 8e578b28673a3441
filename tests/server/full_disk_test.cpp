// The server program on a small disk that fills up while hosts register and an
// administrator writes notes: what it acknowledged reaches its files once space
// returns, it says once what could not be written, and audit.log never holds
// part of a line.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <sstream>

#include "core/log.h"
#include "platform/files.h"
#include "server/audit.h"
#include "server/audit_log.h"
#include "server/known_host_store.h"
#include "server/known_hosts.h"
#include "support/process.h"
#include "support/server/http_client.h"
#include "support/server/logged_lines.h"
#include "support/server/peers.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace lw::server {
namespace {


constexpr const char* kToken = "full-disk-token";

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A server started on the small disk's data folder.
struct ServerOnDisk {
  std::unique_ptr<test::Process> process;
  std::uint16_t port = 0;

  ServerOnDisk(const test::SmallDisk& disk, const std::filesystem::path& data) {
    process = disk.run(LW_PROGRAM, {"server", "--listen", "127.0.0.1:0", "--data", data.string()},
                       {{"OSTRANE_ADMIN_TOKEN", kToken}});
    auto m = process->wait_err(std::regex("listening on http://127\\.0\\.0\\.1:(\\d+)"));
    if (!m.empty()) port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  test::HttpReply admin(const std::string& method, const std::string& target, const std::string& body = {}) const {
    return test::http_request(port, method, target,
                              {{"authorization", std::string("Bearer ") + kToken}, {"content-type", "application/json"}},
                              body);
  }
};

// Registers the test's `n`th host with `name` and ends its connection; the
// id. One device under each id for five registrations, as an address may add
// only so many new hosts a minute and an id register only so often.
std::string register_and_leave(std::uint16_t port, const std::string& name, std::size_t n) {
  auto ws = test::WsClient::connect(port, "/ws/host");
  if (!ws) return {};
  (*ws)->send_text(test::register_message(std::to_string(246813579 + n / 5), test::test_device_key(), name));
  auto reply = test::as_json((*ws)->recv());
  (*ws)->close();
  (*ws)->recv();  // the server's close frame: the connection has ended on its side too
  return reply.is_object() && reply.value("t", "") == "registered" ? reply["id"].get<std::string>() : std::string();
}

// Waits until the server has taken host `id` offline, and then until its
// audit log has tried to write what that appended (a read of the log waits
// for that); false when the host stayed online.
bool offline_and_audited(const ServerOnDisk& server, const std::string& id) {
  const bool offline = test::wait_for([&] {
    auto hosts = nlohmann::json::parse(server.admin("GET", "/api/hosts").body, nullptr, false);
    for (const auto& h : hosts)
      if (h.value("id", "") == id) return !h.value("online", true);
    return false;
  });
  server.admin("GET", "/api/audit?limit=1");
  return offline;
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk.failure().empty()) GTEST_SKIP() << disk.failure();
  }
  std::string read(const std::string& name) const {
    return platform::read_file(disk.view(data / name)).value_or("<missing>");
  }

  test::TempDir dir;
  test::SmallDisk disk{dir.path(), 512};
  std::filesystem::path data = dir.path() / "data";
};

// The stores in this process, on the disk: a wait for a save returns while the
// disk is full, and what waited is written once space returns, with no further change.
TEST_F(FullDisk, StoresWriteWhatWaitedOnceSpaceReturns) {
  std::filesystem::create_directories(disk.view(data));
  KnownHostStore store(disk.view(data / "hosts.json"), {});
  auto audit = AuditLog::open(disk.view(data / "audit.log"));
  ASSERT_TRUE(audit) << audit.error();
  const AuditEntry entry{7, "host_online", "123456789", {}, "::1", "pc (Linux) v1"};

  ASSERT_GT(disk.fill(), 0u);
  std::uint64_t ticket;
  {
    std::lock_guard lock(store.mutex());
    store.table()["123456789"] = KnownHost{std::string(64, 'a'), "pc", "Linux", "1", "::1", 5, "note", {}, ""};
    ticket = store.request_save_locked();
  }
  store.flush(ticket);  // the attempt, not the success
  (*audit)->append(entry);
  EXPECT_EQ(read("hosts.json"), "<missing>");

  disk.free();
  EXPECT_TRUE(test::wait_for([&] { return parse_known_hosts(read("hosts.json")).contains("123456789"); }));
  EXPECT_TRUE(test::wait_for([&] { return read("audit.log") == format_audit_entry(entry) + "\n"; }))
      << read("audit.log");
}

// Entries beyond what may wait are dropped, counted and said once; those that
// waited land in order once space returns.
TEST_F(FullDisk, AuditEntriesBeyondWhatMayWaitAreDroppedAndSaidOnce) {
  test::LoggedLines logged;
  std::filesystem::create_directories(disk.view(data));
  auto entry = [](int ts) {
    return AuditEntry{static_cast<std::uint64_t>(ts), "connect_attempt", "123456789", 1, "::1", ""};
  };
  const std::size_t line_size = format_audit_entry(entry(10)).size() + 1;
  {
    auto audit = AuditLog::open(disk.view(data / "audit.log"), {.pending_bytes = 10 * line_size});
    ASSERT_TRUE(audit) << audit.error();
    ASSERT_GT(disk.fill(), 0u);
    for (int ts = 10; ts < 40; ++ts) (*audit)->append(entry(ts));
    disk.free();
    (*audit)->flush(test::kPatience);
  }

  std::string expected;
  for (int ts = 10; ts < 20; ++ts) expected += format_audit_entry(entry(ts)) + "\n";
  EXPECT_EQ(read("audit.log"), expected);
  const std::string said = logged.text();
  EXPECT_EQ(count_of(said, "newer entries are dropped"), 1u) << said;
  EXPECT_EQ(count_of(said, "20 entries were dropped"), 1u) << said;
}

// A full audit.log that cannot be moved aside (a folder holds the older
// file's name) keeps what waits, says so once, and grows no further; once the
// way is clear the next try moves it and writes what waited.
TEST(AuditLogMove, AMoveThatFailsIsSaidOnceAndTriedAgain) {
  test::LoggedLines logged;
  test::TempDir folder;
  const auto file = folder.path() / "audit.log";
  const auto older = folder.path() / "audit.log.1";
  std::filesystem::create_directories(older / "in the way");
  auto entry = [](int ts) {
    return AuditEntry{static_cast<std::uint64_t>(ts), "connect_attempt", "123456789", 1, "::1", ""};
  };
  auto lines = [&](int from, int to) {
    std::string out;
    for (int ts = from; ts <= to; ++ts) out += format_audit_entry(entry(ts)) + "\n";
    return out;
  };
  const std::size_t line_size = format_audit_entry(entry(10)).size() + 1;
  auto audit = AuditLog::open(file, {.file_bytes = 3 * line_size});
  ASSERT_TRUE(audit) << audit.error();
  for (int ts = 10; ts < 15; ++ts) {
    (*audit)->append(entry(ts));
    (*audit)->flush(test::kPatience);
  }
  ASSERT_EQ(platform::read_file(file).value_or(""), lines(10, 12));
  EXPECT_EQ(count_of(logged.text(), "could not write audit.log: cannot move it to audit.log.1"), 1u) << logged.text();

  std::filesystem::remove_all(older);
  ASSERT_TRUE(test::wait_for([&] { return platform::read_file(older).value_or("") == lines(10, 12); }));
  EXPECT_TRUE(test::wait_for([&] { return platform::read_file(file).value_or("") == lines(13, 14); }))
      << platform::read_file(file).value_or("<missing>");
  // The writer says so once it has written, which may be after the test saw the file.
  EXPECT_TRUE(test::wait_for([&] { return count_of(logged.text(), "writing audit.log works again") > 0; }))
      << logged.text();
  EXPECT_EQ(count_of(logged.text(), "writing audit.log works again"), 1u) << logged.text();
}

TEST_F(FullDisk, AcknowledgedChangesReachHostsJsonOnceSpaceReturns) {
  std::string kept_id, full_id;
  {
    ServerOnDisk server(disk, data);
    ASSERT_NE(server.port, 0) << server.process->err_text();
    auto kept = test::TestHost::connect(server.port);
    kept_id = kept.id;
    ASSERT_TRUE(test::wait_for([&] { return parse_known_hosts(read("hosts.json")).contains(kept_id); }));

    ASSERT_GT(disk.fill(), 0u);
    auto full = test::TestHost::connect(server.port, "", test::test_device_key('b'));
    full_id = full.id;
    EXPECT_EQ(server.admin("POST", "/api/hosts/" + kept_id + "/note", R"({"note":"kept"})").status, 204u);
    EXPECT_FALSE(parse_known_hosts(read("hosts.json")).contains(full_id)) << "the disk is not full";

    disk.free();
    server.process->signal(SIGTERM);
    EXPECT_EQ(server.process->wait_exit(), 0);
    const auto& log = server.process->err_text();
    EXPECT_EQ(count_of(log, "could not write hosts.json"), 1u) << log;
  }
  auto table = parse_known_hosts(read("hosts.json"));
  EXPECT_TRUE(table.contains(full_id)) << read("hosts.json");
  EXPECT_EQ(table[kept_id].note, "kept");

  // A start on the full folder runs, says so, and knows both hosts.
  ASSERT_GT(disk.fill(), 0u);
  ServerOnDisk again(disk, data);
  ASSERT_NE(again.port, 0) << again.process->err_text();
  EXPECT_NE(again.process->err_text().find("data folder " + data.string() + " is full"), std::string::npos)
      << again.process->err_text();
  auto hosts = nlohmann::json::parse(again.admin("GET", "/api/hosts").body, nullptr, false);
  std::map<std::string, std::string> notes;
  for (const auto& h : hosts) notes[h.value("id", "")] = h.value("note", "");
  EXPECT_EQ(notes.size(), 2u) << hosts.dump();
  EXPECT_EQ(notes[kept_id], "kept");
  EXPECT_TRUE(notes.contains(full_id));
}

// A folder that turns read-only while hosts register and an administrator
// writes a note: what was acknowledged meanwhile (a new id, the note, what a
// known host's registration refreshed) reaches hosts.json once the folder can
// be written again, and the failure is said once.
TEST_F(FullDisk, AReadOnlyFolderLosesNothingAcknowledged) {
  std::string kept_id, added_id;
  {
    ServerOnDisk server(disk, data);
    ASSERT_NE(server.port, 0) << server.process->err_text();
    auto kept = test::TestHost::connect(server.port);
    kept_id = kept.id;
    ASSERT_TRUE(test::wait_for([&] { return parse_known_hosts(read("hosts.json")).contains(kept_id); }));

    std::string why;
    ASSERT_TRUE(disk.set_read_only(data, true, &why)) << why;
    auto added = test::TestHost::connect(server.port, "", test::test_device_key('b'));
    added_id = added.id;
    auto renamed = test::WsClient::connect(server.port, "/ws/host");
    ASSERT_TRUE(renamed) << renamed.error();
    (*renamed)->send_text(test::register_message(kept_id, test::test_device_key(), "Renamed PC"));
    ASSERT_EQ(test::as_json((*renamed)->recv()).value("t", ""), "registered");
    EXPECT_EQ(server.admin("POST", "/api/hosts/" + kept_id + "/note", R"({"note":"kept"})").status, 204u);
    EXPECT_FALSE(parse_known_hosts(read("hosts.json")).contains(added_id)) << "the folder is not read-only";

    ASSERT_TRUE(disk.set_read_only(data, false, &why)) << why;
    server.process->signal(SIGTERM);
    EXPECT_EQ(server.process->wait_exit(), 0);
    const auto& log = server.process->err_text();
    EXPECT_EQ(count_of(log, "could not write hosts.json"), 1u) << log;
  }
  auto table = parse_known_hosts(read("hosts.json"));
  EXPECT_TRUE(table.contains(added_id)) << read("hosts.json");
  EXPECT_EQ(table[kept_id].note, "kept");
  EXPECT_EQ(table[kept_id].name, "Renamed PC");
}

TEST_F(FullDisk, AuditLogHoldsWholeLinesAndEveryEntryOnceSpaceReturns) {
  ServerOnDisk server(disk, data);
  ASSERT_NE(server.port, 0) << server.process->err_text();
  // Host names of three-byte characters, so a line cut short may end inside one.
  std::string name;
  for (int i = 0; i < 20; ++i) name += "\u706f";
  // Each registration is two entries (online, offline). The first gives the log a
  // page of its own, with room left in it once the disk is full.
  std::size_t hosts = 1;
  ASSERT_FALSE(register_and_leave(server.port, name, 0).empty());
  ASSERT_TRUE(test::wait_for([&] { return count_of(read("audit.log"), "\n") == 2; }));
  ASSERT_GT(disk.fill(), 0u);

  // Registrations go on until the log has stopped growing: its last page is
  // full and the next line crossed it.
  std::size_t unchanged = 0, size = 0;
  while (unchanged < 3 && hosts < 80) {
    const std::string id = register_and_leave(server.port, name, hosts);
    ASSERT_FALSE(id.empty());
    ++hosts;
    ASSERT_TRUE(offline_and_audited(server, id));  // the offline entry comes after the connection ended
    const auto now = read("audit.log").size();
    unchanged = now == size ? unchanged + 1 : 0;
    size = now;
  }
  ASSERT_EQ(unchanged, 3u) << "audit.log kept growing on a full disk";
  const std::string full = read("audit.log");
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(full.back(), '\n') << "a part of a line is left at the end: " << full.substr(full.rfind('\n') + 1);

  disk.free();
  for (int i = 0; i < 5; ++i, ++hosts) ASSERT_FALSE(register_and_leave(server.port, name, hosts).empty());

  std::size_t returned = 0;
  EXPECT_TRUE(test::wait_for(
      [&] {
        auto entries = nlohmann::json::parse(server.admin("GET", "/api/audit?limit=5000").body, nullptr, false);
        returned = entries.size();
        return returned == 2 * hosts;
      },
      test::kPatience))
      << returned << " of " << 2 * hosts << " entries";
  std::istringstream lines(read("audit.log"));
  std::size_t whole = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(parse_audit_entry(line)) << line;
    ++whole;
  }
  EXPECT_EQ(whole, 2 * hosts);
  server.process->signal(SIGTERM);
  EXPECT_EQ(server.process->wait_exit(), 0);
  EXPECT_EQ(count_of(server.process->err_text(), "could not write audit.log"), 1u) << server.process->err_text();
}

}  // namespace
}  // namespace lw::server
