// The audit journal's bounds: what peers send is cut before it reaches a line,
// a full audit.log is moved aside between whole lines, and reads go on into
// the older file.
#include <gtest/gtest.h>

#include <fstream>

#include "core/utf8.h"
#include "platform/files.h"
#include "server/audit.h"
#include "server/audit_log.h"
#include "support/server/http_client.h"
#include "support/server/peers.h"
#include "support/server/test_server.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace lw::server {
namespace {

using nlohmann::json;

std::string read(const std::filesystem::path& p) { return platform::read_file(p).value_or("<missing>"); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

AuditEntry entry(int ts) { return {static_cast<std::uint64_t>(ts), "connect_attempt", "123456789", 1, "::1", ""}; }

// The lines of entries `from` ..= `to`, as the log writes them.
std::string lines(int from, int to) {
  std::string out;
  for (int ts = from; ts <= to; ++ts) out += format_audit_entry(entry(ts)) + "\n";
  return out;
}

std::vector<std::uint64_t> stamps(const std::vector<AuditEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(e.ts);
  return out;
}

std::vector<std::uint64_t> stamps(const json& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(e.value("ts", std::uint64_t{0}));
  return out;
}

// A host that sends texts of any length, through a proxy that forwards a
// text of any length: its entries stay short lines, each text cut as the
// known hosts keep it or to the reason's 200 characters, and the forwarded
// text, no address, names nobody.
TEST(AuditLines, PeerTextsAreCutBeforeTheyReachALine) {
  auto options = test::TestServer::defaults();
  options.env->trust_proxy = "1";
  test::TestServer server(options);
  const std::string address(2000, 'f');
  const test::HttpHeaders forwarded{{"x-forwarded-for", address}};

  auto ws = test::WsClient::connect(server.port(), "/ws/host", forwarded);
  ASSERT_TRUE(ws) << ws.error();
  json reg{{"t", "register"},          {"id", nullptr},
           {"key", test::test_device_key()}, {"name", std::string(15000, 'n')},
           {"os", std::string(500, 'o')},    {"version", std::string(500, 'v')}};
  (*ws)->send_text(reg.dump());
  auto registered = test::as_json((*ws)->recv());
  ASSERT_EQ(registered.value("t", ""), "registered") << registered;
  test::TestHost host{std::move(*ws), registered["id"].get<std::string>()};

  const std::string reason(1'000'000, 'r');
  auto viewer = [&] {
    auto v = test::WsClient::connect(server.port(), "/ws/viewer", forwarded);
    if (v) (*v)->send_text(json{{"t", "connect"}, {"id", host.id}}.dump());
    return v;
  };
  auto rejected = viewer();
  ASSERT_TRUE(rejected) << rejected.error();
  auto sid = host.next().value("sid", 0u);
  host.ws->send_text(json{{"t", "reject"}, {"sid", sid}, {"reason", reason}}.dump());
  EXPECT_EQ(test::as_json((*rejected)->recv()).value("t", ""), "rejected");

  auto closed = viewer();
  ASSERT_TRUE(closed) << closed.error();
  sid = host.next().value("sid", 0u);
  host.ws->send_text(json{{"t", "accept"}, {"sid", sid}, {"width", 8}, {"height", 6}, {"name", "pc"}, {"os", "x"}}.dump());
  EXPECT_EQ(test::as_json((*closed)->recv()).value("t", ""), "accepted");
  host.ws->send_text(json{{"t", "close"}, {"sid", sid}, {"reason", reason}}.dump());
  EXPECT_EQ(test::as_json((*closed)->recv()).value("t", ""), "closed");

  // host_online, two connect_attempt, auth_failed, session_start, session_end.
  const auto file = server.data_dir() / "audit.log";
  ASSERT_TRUE(test::wait_for([&] { return lines_of(read(file)).size() >= 6; })) << read(file).size() << " bytes";
  std::map<std::string, std::string> details;
  for (const auto& line : lines_of(read(file))) {
    EXPECT_LE(line.size(), 1024u) << line.substr(0, 200);
    auto e = parse_audit_entry(line);
    ASSERT_TRUE(e) << line.substr(0, 200);
    EXPECT_EQ(e->ip, "127.0.0.1") << e->event;
    details[e->event] = e->detail;
  }
  EXPECT_EQ(details["host_online"],
            std::string(64, 'n') + " (" + std::string(64, 'o') + ") v" + std::string(32, 'v'));
  EXPECT_EQ(details["auth_failed"], std::string(200, 'r'));
  EXPECT_EQ(details["session_end"], std::string(200, 'r'));
}

// Whatever the texts hold (characters JSON escapes six bytes wide, four-byte
// characters), a line fits what the reader takes.
TEST(AuditLines, EveryLineFitsTheReader) {
  test::TempDir dir;
  const auto file = dir.path() / "audit.log";
  const std::string escaped(1'000'000, '\x01');
  std::string wide;
  for (int i = 0; i < 100'000; ++i) wide += "\U0001F600";
  struct Case {
    const char* what;
    AuditEntry entry;
    std::size_t detail_chars;
  };
  const std::vector<Case> cases{
      {"escaped", {1, "auth_failed", escaped, 1, escaped, escaped}, 200},
      {"wide", {2, "session_end", wide, 2, wide, wide}, 200},
  };
  {
    auto log = AuditLog::open(file);
    ASSERT_TRUE(log) << log.error();
    for (const auto& c : cases) (*log)->append(c.entry);
  }
  const auto written = lines_of(read(file));
  ASSERT_EQ(written.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_LE(written[i].size(), kMaxAuditLineBytes) << c.what;
    auto e = parse_audit_entry(written[i]);
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(utf8::char_count(e->detail), c.detail_chars) << c.what;
    EXPECT_LE(utf8::char_count(e->host_id.value_or("")), 64u) << c.what;
    EXPECT_LE(utf8::char_count(e->ip), 64u) << c.what;
  }
  EXPECT_EQ(read_audit(file, 10).size(), cases.size());
}

// A line that would take audit.log past its limit first moves it to
// audit.log.1, over the older one; the reader walks back across both.
TEST(AuditFiles, AFullLogIsMovedAsideBetweenWholeLines) {
  test::TempDir dir;
  const auto file = dir.path() / "audit.log";
  const auto older = dir.path() / "audit.log.1";
  const std::size_t line_size = format_audit_entry(entry(10)).size() + 1;
  {
    auto log = AuditLog::open(file, {.file_bytes = 10 * line_size});
    ASSERT_TRUE(log) << log.error();
    for (int ts = 10; ts < 35; ++ts) (*log)->append(entry(ts));
  }
  // 10..19 were moved aside, then 20..29 over them.
  EXPECT_EQ(read(file), lines(30, 34));
  EXPECT_EQ(read(older), lines(20, 29));
  EXPECT_EQ(stamps(read_audit(file, 7)), (std::vector<std::uint64_t>{34, 33, 32, 31, 30, 29, 28}));
  EXPECT_EQ(read_audit(file, 100).size(), 15u);
  // An empty audit.log, just after a move, leaves all to the older file.
  std::ofstream(file, std::ios::trunc).close();
  EXPECT_EQ(stamps(read_audit(file, 2)), (std::vector<std::uint64_t>{29, 28}));
}

// The admin interface reads on into audit.log.1 for what audit.log lacks, and
// the older file's lines count against the limit as audit.log's do.
TEST(AuditFiles, TheAdminReadSpansBothFiles) {
  test::TempDir dir;
  auto options = test::TestServer::defaults();
  options.data_dir = dir.path() / "server";
  std::filesystem::create_directories(options.data_dir);
  std::ofstream(options.data_dir / "audit.log.1", std::ios::binary) << lines(1, 2) << "not an entry\n" << lines(3, 4);
  std::ofstream(options.data_dir / "audit.log", std::ios::binary) << lines(5, 6);
  test::TestServer server(options);
  auto audit = [&](const std::string& query) {
    auto reply = test::http_request(server.port(), "GET", "/api/audit" + query,
                                    {{"authorization", "Bearer " + server.admin_token()}});
    return stamps(json::parse(reply.body, nullptr, false));
  };
  EXPECT_EQ(audit("?limit=3"), (std::vector<std::uint64_t>{6, 5, 4}));
  EXPECT_EQ(audit("?limit=5"), (std::vector<std::uint64_t>{6, 5, 4, 3}));
  EXPECT_EQ(audit(""), (std::vector<std::uint64_t>{6, 5, 4, 3, 2, 1}));
}

}  // namespace
}  // namespace lw::server
