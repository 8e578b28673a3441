// The audit journal's bounds: what peers send is cut before it reaches a line,
// a full audit.log is moved aside between whole lines, and reads go on into
// the older file.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>

#include <spdlog/sinks/base_sink.h>

#include "core/log.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "server/audit.h"
#include "server/audit_log.h"
#include "server/awaited_verdicts.h"
#include "server/registry.h"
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

// The audit's entries of `event`, in the order they were written.
std::vector<AuditEntry> audited(const std::filesystem::path& file, const std::string& event) {
  std::vector<AuditEntry> out;
  for (const auto& line : lines_of(read(file))) {
    if (auto e = parse_audit_entry(line); e && e->event == event) out.push_back(*e);
  }
  return out;
}

// The audit's failed sign-ins, number to address, once they are `expected` or
// a few seconds passed: an entry is written just after its viewer heard the
// verdict.
std::map<std::uint32_t, std::string> failures_audited(test::TestServer& server,
                                                      const std::map<std::uint32_t, std::string>& expected) {
  std::map<std::uint32_t, std::string> failures;
  test::wait_for(
      [&] {
        server.state().audit->flush(std::chrono::seconds(5));
        failures.clear();
        for (const auto& e : audited(server.data_dir() / "audit.log", "auth_failed")) failures[e.sid.value_or(0)] = e.ip;
        return failures == expected;
      },
      std::chrono::seconds(5));
  return failures;
}

// A host's rejection of a viewer that went first is audited all the same,
// once, with the address the server saw the viewer at: a viewer that closed
// right after its auth, and one that went without an auth while the host had
// counted a wrong password for it (an exchange over a direct channel that the
// host's end answered).
TEST(AuditVerdicts, ARejectionOfAViewerThatWentIsAuditedOnceWithItsAddress) {
  test::TestServer server;
  auto host = test::TestHost::connect(server.port());
  const std::string reason = "Wrong password";
  std::set<std::uint32_t> rejected;
  for (const bool with_auth : {true, false}) {
    SCOPED_TRACE(with_auth ? "its auth came, then it went" : "it went without an auth");
    auto viewer = test::TestViewer::connect(server.port(), host.id);
    const auto sid = host.next().value("sid", 0u);
    host.ws->send_text(json{{"t", "challenge"}, {"sid", sid}, {"salt", "5a17"}, {"nonce", "n0"}, {"two_factor", false}}.dump());
    ASSERT_EQ(viewer.next().value("t", ""), "challenge");
    if (with_auth) viewer.ws->send_text(json{{"t", "auth"}, {"proof", std::string(64, '0')}}.dump());
    viewer.ws.reset();
    if (with_auth) {
      ASSERT_EQ(host.next().value("t", ""), "auth");
    }
    ASSERT_EQ(host.next().value("t", ""), "viewer_left");
    // Its verdict comes once the viewer is gone; a second one is no second entry.
    for (int i = 0; i < 2; ++i) host.ws->send_text(json{{"t", "reject"}, {"sid", sid}, {"reason", reason}}.dump());
    rejected.insert(sid);
  }
  // A viewer never challenged awaits no verdict; its attempt, written after the
  // verdicts were handled, says when they are all in the file.
  auto last = test::TestViewer::connect(server.port(), host.id);
  const auto last_sid = host.next().value("sid", 0u);
  host.ws->send_text(json{{"t", "reject"}, {"sid", last_sid}, {"reason", reason}}.dump());
  // Gone only once its verdict reached it: had its close come first, the
  // verdict would find nothing to audit, as no challenge was made for it.
  ASSERT_EQ(last.next().value("t", ""), "rejected");
  last.ws.reset();
  host.ws->send_text(json{{"t", "reject"}, {"sid", last_sid}, {"reason", reason}}.dump());
  const auto file = server.data_dir() / "audit.log";
  ASSERT_TRUE(test::wait_for([&] { return audited(file, "session_end").size() >= 2 && audited(file, "auth_failed").size() >= 3; }))
      << read(file);
  auto again = test::TestViewer::connect(server.port(), host.id);
  ASSERT_EQ(host.next().value("t", ""), "incoming");
  ASSERT_TRUE(test::wait_for([&] { return audited(file, "connect_attempt").size() == 4; })) << read(file);
  std::multiset<std::uint32_t> failed;
  for (const auto& e : audited(file, "auth_failed")) {
    failed.insert(e.sid.value_or(0));
    EXPECT_EQ(e.ip, "127.0.0.1");
    EXPECT_EQ(e.detail, reason);
  }
  rejected.insert(last_sid);
  EXPECT_EQ(failed, std::multiset<std::uint32_t>(rejected.begin(), rejected.end()));
}

// A stranger's own pending attempts cannot push out the record of a failed
// sign-in: after one whose auth went to the host and whose viewer then went
// (a direct channel's host end does so when the window fails to confirm),
// 64 attempts challenged and gone without an auth leave its rejection to be
// audited all the same, with its address.
TEST(AuditVerdicts, PendingAttemptsPushOutNoFailedSignIn) {
  auto options = test::TestServer::defaults();
  options.env->trust_proxy = "1";
  test::TestServer server(options);
  auto host = test::TestHost::connect(server.port());
  // Each address makes 20 attempts a minute at most: the stranger has a few.
  const auto viewer_from = [&](const std::string& address) {
    auto ws = test::WsClient::connect(server.port(), "/ws/viewer", test::HttpHeaders{{"x-forwarded-for", address}});
    if (!ws) throw std::runtime_error(ws.error());
    (*ws)->send_text(json{{"t", "connect"}, {"id", host.id}}.dump());
    return test::TestViewer{std::move(*ws)};
  };
  // The host's challenge of the next viewer, which it has seen come.
  const auto challenged = [&](test::TestViewer& viewer) {
    const auto sid = host.next().value("sid", 0u);
    host.ws->send_text(json{{"t", "challenge"}, {"sid", sid}, {"salt", "5a17"}, {"nonce", "n0"}, {"two_factor", false}}.dump());
    EXPECT_EQ(viewer.next().value("t", ""), "challenge");
    return sid;
  };
  auto failed = viewer_from("10.8.0.1");
  const auto failed_sid = challenged(failed);
  failed.ws->send_text(json{{"t", "auth"}, {"proof", ""}}.dump());
  ASSERT_EQ(host.next().value("t", ""), "auth");
  failed.ws.reset();
  ASSERT_EQ(host.next().value("t", ""), "viewer_left");
  for (int i = 0; i < 64; ++i) {
    auto pending = viewer_from("10.9.0." + std::to_string(1 + i / 16));
    challenged(pending);
    pending.ws.reset();
    ASSERT_EQ(host.next().value("t", ""), "viewer_left") << i;
  }
  const std::string reason = "Wrong password";
  host.ws->send_text(json{{"t", "reject"}, {"sid", failed_sid}, {"reason", reason}}.dump());
  // The host's texts are handled in order: once a later rejection reached its
  // viewer, the first one was handled too.
  auto last = viewer_from("10.8.0.2");
  const auto last_sid = challenged(last);
  host.ws->send_text(json{{"t", "reject"}, {"sid", last_sid}, {"reason", reason}}.dump());
  ASSERT_EQ(last.next().value("t", ""), "rejected");
  const std::map<std::uint32_t, std::string> expected{{failed_sid, "10.8.0.1"}, {last_sid, "10.8.0.2"}};
  EXPECT_EQ(failures_audited(server, expected), expected);
}

// One host's churn pushes out no other host's records: with room for four
// awaited viewers in all, a host whose connection ends with four viewers it
// challenged gives up its own, and the viewer of another host that went
// before them is audited with its address when its host's rejection comes.
TEST(AuditVerdicts, OneHostsChurnPushesOutNoOtherHostsRecords) {
  auto options = test::TestServer::defaults();
  options.env->trust_proxy = "1";
  test::TestServer server(options);
  {
    std::lock_guard lock(server.state().live_mu);
    server.state().live.verdicts = AwaitedVerdicts({.per_host = 64, .in_all = 4});
  }
  const auto challenged = [&](test::TestHost& host, const std::string& address) {
    auto ws = test::WsClient::connect(server.port(), "/ws/viewer", test::HttpHeaders{{"x-forwarded-for", address}});
    if (!ws) throw std::runtime_error(ws.error());
    (*ws)->send_text(json{{"t", "connect"}, {"id", host.id}}.dump());
    test::TestViewer viewer{std::move(*ws)};
    const auto sid = host.next().value("sid", 0u);
    host.ws->send_text(json{{"t", "challenge"}, {"sid", sid}, {"salt", "5a17"}, {"nonce", "n0"}}.dump());
    EXPECT_EQ(viewer.next().value("t", ""), "challenge");
    return std::pair{std::move(viewer), sid};
  };
  auto steady = test::TestHost::connect(server.port());
  auto churning = test::TestHost::connect(server.port(), "", test::test_device_key('b'));
  auto [gone, gone_sid] = challenged(steady, "10.8.0.1");
  gone.ws.reset();
  ASSERT_EQ(steady.next().value("t", ""), "viewer_left");
  std::vector<test::TestViewer> pending;
  for (int i = 0; i < 4; ++i) pending.push_back(challenged(churning, "10.9.0.1").first);
  churning.ws.reset();
  ASSERT_TRUE(test::wait_for([&] { return !host_sender(server.state(), churning.id); }));

  const std::string reason = "Wrong password";
  steady.ws->send_text(json{{"t", "reject"}, {"sid", gone_sid}, {"reason", reason}}.dump());
  // The host's texts are handled in order: once a later rejection reached its
  // viewer, the first one was handled too.
  auto [last, last_sid] = challenged(steady, "10.8.0.2");
  steady.ws->send_text(json{{"t", "reject"}, {"sid", last_sid}, {"reason", reason}}.dump());
  ASSERT_EQ(last.next().value("t", ""), "rejected");
  const std::map<std::uint32_t, std::string> expected{{gone_sid, "10.8.0.1"}, {last_sid, "10.8.0.2"}};
  EXPECT_EQ(failures_audited(server, expected), expected);
}

// What waits for a verdict is bounded, per host and in all, and goes when the
// verdict comes and once the wait is over. A verdict that may come makes room
// by pushing out only its like; one that is due (its auth went to the host)
// is never pushed out, and past its limit no further one is taken.
TEST(AuditVerdicts, WhatWaitsForAVerdictIsBoundedAndGivenBack) {
  lw::ManualClock clock;
  AwaitedVerdicts waiting({.wait = std::chrono::seconds(30), .per_host = 3, .in_all = 5});
  const auto now = [&] { return clock.now(); };
  for (std::uint32_t sid = 1; sid <= 4; ++sid) waiting.await("a", sid, "10.0.0." + std::to_string(sid), now());
  EXPECT_EQ(waiting.size(), 3u) << "a host's oldest goes past its limit";
  EXPECT_FALSE(waiting.take("a", 1, now()));
  EXPECT_EQ(waiting.take("a", 2, now()), "10.0.0.2");
  EXPECT_FALSE(waiting.take("a", 2, now())) << "a verdict is audited once";
  EXPECT_FALSE(waiting.take("b", 3, now())) << "only its own host's verdict";

  for (std::uint32_t sid = 10; sid <= 13; ++sid) waiting.await(std::to_string(sid), sid, "10.0.1.1", now());
  EXPECT_EQ(waiting.size(), 5u) << "the oldest of all goes past the limit in all";
  EXPECT_FALSE(waiting.take("a", 3, now()));
  EXPECT_EQ(waiting.take("a", 4, now()), "10.0.0.4");
  EXPECT_EQ(waiting.size(), 4u);

  clock.advance(std::chrono::seconds(29));
  waiting.await("20", 20, "10.0.2.1", now());
  EXPECT_EQ(waiting.take("10", 10, now()), "10.0.1.1");
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(waiting.take("11", 11, now())) << "the wait is over";
  EXPECT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting.take("20", 20, now()), "10.0.2.1");

  // Due verdicts: none pushed out by those that may come, and none past the limit.
  for (std::uint32_t sid = 30; sid <= 32; ++sid) EXPECT_TRUE(waiting.expect("c", sid, "10.0.3.1", now()));
  EXPECT_FALSE(waiting.expect("c", 33, "10.0.3.1", now())) << "no room for a fourth of one host";
  for (std::uint32_t sid = 40; sid <= 50; ++sid) waiting.await("c", sid, "10.0.4.1", now());
  waiting.await("c", 30, "10.0.4.1", now());
  for (std::uint32_t sid = 30; sid <= 32; ++sid) EXPECT_EQ(waiting.take("c", sid, now()), "10.0.3.1") << sid;
  EXPECT_TRUE(waiting.expect("c", 33, "10.0.3.1", now())) << "room again once the verdicts came";
}

// The viewers of one IPv6 site hold no more than their share of a host's
// awaited verdicts, however many /64s they come from: the record of another
// viewer who went stays, and another viewer's auth still goes to the host.
TEST(AuditVerdicts, OneSiteHoldsOnlyItsShareOfAHostsVerdicts) {
  lw::ManualClock clock;
  AwaitedVerdicts waiting;
  const auto in_site = [](int n) { return "2001:db8:7:" + std::to_string(n) + "::1"; };
  waiting.await("a", 1, "203.0.113.5", clock.now());
  int due = 0;
  for (std::uint32_t n = 0; n < 1000; ++n) {
    waiting.await("a", 100 + n, in_site(n), clock.now());
    due += waiting.expect("a", 5000 + n, in_site(n), clock.now());
  }
  EXPECT_LT(due, 64) << "the site's auths take all the host's room";
  EXPECT_EQ(waiting.take("a", 1, clock.now()), "203.0.113.5") << "pushed out by the site";
  EXPECT_TRUE(waiting.expect("a", 2, "198.51.100.7", clock.now()));
}

// A host is in the audit as online before anyone can reach it, so no viewer's
// attempt on it comes first: whenever the server says a host is online, its
// entry is in the file if the host can be reached.
TEST(AuditOrder, AHostIsOnlineInTheAuditBeforeItCanBeReached) {
  struct Watch : spdlog::sinks::base_sink<std::mutex> {
    std::atomic<RendezvousState*> state{nullptr};
    std::atomic<int> looked{0};
    std::atomic<int> reachable_first{0};
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const std::string_view text(msg.payload.data(), msg.payload.size());
      static const std::regex online("^host online host_id=(\\d+) ");
      std::match_results<std::string_view::const_iterator> m;
      auto* s = state.load();
      if (!s || !std::regex_search(text.begin(), text.end(), m, online)) return;
      const std::string id = m[1];
      ++looked;
      if (!host_sender(*s, id)) return;
      s->audit->flush(std::chrono::seconds(5));
      const auto entries = read_audit(s->data_dir / "audit.log", 1000);
      const bool audited = std::any_of(entries.begin(), entries.end(), [&](const AuditEntry& e) {
        return e.event == "host_online" && e.host_id == id;
      });
      if (!audited) ++reachable_first;
    }
    void flush_() override {}
  };
  auto watch = std::make_shared<Watch>();
  auto logger = lw::logger("ostrane_server");
  logger->sinks().push_back(watch);
  {
    test::TestServer server;
    watch->state = &server.state();
    (void)test::TestHost::connect(server.port());
    watch->state = nullptr;
  }
  std::erase(logger->sinks(), std::shared_ptr<spdlog::sinks::sink>(watch));
  EXPECT_EQ(watch->looked, 1);
  EXPECT_EQ(watch->reachable_first, 0);
}

}  // namespace
}  // namespace lw::server
