// Plain HTTP against a real server: routes, handshake refusals, pages and the
// admin interface.
#include <gtest/gtest.h>


#include "platform/files.h"
#include "server/known_hosts.h"
#include "server/pages.h"
#include "support/server/http_client.h"
#include "support/server/peers.h"
#include "support/server/test_server.h"
#include "support/wait_for.h"

namespace lw::server {
namespace {

using nlohmann::json;
using test::http_raw;
using test::http_request;
using test::TestHost;
using test::TestViewer;
using namespace std::chrono_literals;

// A correct websocket opening, as raw request lines.
constexpr const char* kUpgradeHeaders =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// Fixture that gives each test its own TestServer driven by a ManualClock, plus helpers that send
// requests with or without the admin bearer token.
class Http : public ::testing::Test {
 protected:
  // Built as one raw header line ending in CRLF, so it can be spliced into the hand-written
  // requests that http_raw sends as they stand.
  std::string raw_token_header() { return "Authorization: Bearer " + server.admin_token() + "\r\n"; }
  test::HttpReply get(const std::string& target, test::HttpHeaders h = {}) {
    return http_request(server.port(), "GET", target, h);
  }
  test::HttpReply admin_get(const std::string& target) {
    return get(target, {{"Authorization", "Bearer " + server.admin_token()}});
  }
  // Setting with_token to false or passing an empty content_type drops that header, so tests can
  // reach the refusals that depend on its absence; the defaults send JSON with the token.
  test::HttpReply admin_post(const std::string& target, const std::string& body = {},
                             const std::string& content_type = "application/json", bool with_token = true) {
    test::HttpHeaders h;
    if (with_token) h.emplace_back("Authorization", "Bearer " + server.admin_token());
    if (!content_type.empty()) h.emplace_back("Content-Type", content_type);
    return http_request(server.port(), "POST", target, h, body);
  }
  // The status and type checks are EXPECTs, not ASSERTs, so a bad reply still reaches json::parse,
  // which throws on a non-JSON body and so fails the test there.
  json admin_json(const std::string& target) {
    auto r = admin_get(target);
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    return json::parse(r.body);
  }

  // A host's departure reaches the registry when the server has read the close.
  void wait_offline(const std::string& id) {
    // Polls the host listing until no entry has this id online; an id missing from the listing
    // counts as offline too.
    const bool offline = test::wait_for([&] {
      bool online = false;
      for (const auto& h : admin_json("/api/hosts")) online |= h["id"] == id && h["online"];
      return !online;
    });
    // FAIL() leaves only this helper, not the calling test, but the failure stays recorded.
    if (!offline) FAIL() << id << " stayed online";
  }

  // Declared before server because members are built in declaration order: the lambda below takes
  // the clock's address while building the server's options.
  ManualClock clock;
  // The lambda is called at once, giving the defaults with only the clock swapped.
  test::TestServer server{[this] {
    auto o = test::TestServer::defaults();
    o.clock = &clock;
    return o;
  }()};
};

TEST_F(Http, RoutesPagesAndMethods) {
  struct Case {
    std::string method, target;
    unsigned status;
    std::string content_type, body, allow;
  };
  // An empty expected Content-Type, body or Allow is compared as given; a query string does not
  // change the route, and POST or DELETE on a read-only route lists the methods it takes in Allow.
  for (const auto& c : std::vector<Case>{
           {"GET", "/healthz", 200, "text/plain; charset=utf-8", "ok", ""},
           {"HEAD", "/healthz", 200, "text/plain; charset=utf-8", "", ""},
           {"POST", "/healthz", 405, "", "", "GET,HEAD"},
           {"GET", "/nowhere", 404, "", "", ""},
           {"GET", "/admin/", 404, "", "", ""},
           {"GET", "/healthz?x=1", 200, "text/plain; charset=utf-8", "ok", ""},
           {"DELETE", "/api/hosts", 405, "", "", "GET,HEAD"},
           {"GET", "/api/sessions/1/kick", 405, "", "", "POST"},
           {"GET", "/", 200, "text/html; charset=utf-8", std::string(viewer_page_html()), ""},
           {"GET", "/admin", 200, "text/html; charset=utf-8", std::string(admin_page_html()), ""},
           {"GET", "/favicon.ico", 200, "image/png", std::string(favicon_png()), ""},
       }) {
    auto r = http_request(server.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.header("Content-Type"), c.content_type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("Allow"), c.allow) << c.target;
  }
  // HEAD gets no body but announces the length of GET's body, 2 for "ok".
  EXPECT_EQ(http_request(server.port(), "HEAD", "/healthz").header("Content-Length"), "2");
  // The cases above compare against the same functions the server serves from, so these two lines
  // check that those hold a real page and a PNG signature.
  EXPECT_NE(viewer_page_html().find("<html"), std::string_view::npos);
  EXPECT_TRUE(favicon_png().starts_with("\x89PNG\r\n\x1a\n"));
}

// nosniff is expected on every reply, refusals and the 101 switch included; the two page headers
// only on HTML pages, and no-store only on routes under /api/, even unknown ones there.
TEST_F(Http, AnswersCarryTheHeadersBrowsersRelyOn) {
  const std::string upgrade = kUpgradeHeaders;
  const std::string token = raw_token_header();
  struct Case {
    std::string method, target, headers;
    unsigned status;
    bool page, api;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "/?id=123456789", "", 200, true, false},
           {"HEAD", "/admin", "", 200, true, false},
           {"GET", "/", "Content-Length: 100000\r\n", 413, true, false},
           {"GET", "/healthz", "", 200, false, false},
           {"GET", "/favicon.ico", "", 200, false, false},
           {"GET", "/nowhere", "", 404, false, false},
           {"POST", "/healthz", "", 405, false, false},
           {"GET", "/ws/viewer", "", 400, false, false},
           {"GET", "/ws/viewer", upgrade, 101, false, false},
           {"GET", "/api/hosts", "", 401, false, true},
           {"GET", "/api/hosts", token, 200, false, true},
           {"GET", "/api/audit", token, 200, false, true},
           {"POST", "/api/sessions/abc/kick", "", 400, false, true},
           {"POST", "/api/sessions/7/kick", token, 404, false, true},
           {"DELETE", "/api/sessions", "", 405, false, true},
           {"GET", "/api/nowhere", "", 404, false, true},
           {"GET", "/sign-in.js", "", 200, false, false},
           {"POST", "/sign-in.js", "", 405, false, false},
       }) {
    const std::string request = c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n";
    // The flag is set for HEAD and for the 101 switch, as neither reply is followed by a body to
    // read.
    auto r = http_raw(server.port(), request, c.method == "HEAD" || c.status == 101);
    const std::string what = c.method + " " + c.target + " " + std::to_string(c.status);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(r.header("Content-Security-Policy"), c.page ? "frame-ancestors 'none'" : "") << what;
    EXPECT_EQ(r.header("Cross-Origin-Opener-Policy"), c.page ? "same-origin" : "") << what;
    EXPECT_EQ(r.header("Cache-Control"), c.api ? "no-store" : "") << what;
  }
}

// The viewer page's sign-in and the libraries under it, each with the type a
// browser takes a module or a licence as; nothing else of their folder.
TEST_F(Http, ServesThePagesScriptsAndTheirLicence) {
  // Only the listed scripts and licences are served; another file of the same folder, a path
  // climbing out through "..", and the folder itself all give 404.
  struct Case {
    std::string target;
    unsigned status;
    std::string type;
  };
  for (const auto& c : std::vector<Case>{
           {"/sign-in.js", 200, "text/javascript; charset=utf-8"},
           {"/vendor/noble-curves/nist.js", 200, "text/javascript; charset=utf-8"},
           {"/vendor/noble-curves/abstract/weierstrass.js", 200, "text/javascript; charset=utf-8"},
           {"/vendor/noble-hashes/sha2.js", 200, "text/javascript; charset=utf-8"},
           {"/vendor/noble-curves/LICENSE", 200, "text/plain; charset=utf-8"},
           {"/vendor/noble-hashes/LICENSE", 200, "text/plain; charset=utf-8"},
           {"/vendor/noble-curves/package.json", 404, ""},
           {"/vendor/noble-curves/../noble-hashes/sha2.js", 404, ""},
           {"/vendor/", 404, ""},
       }) {
    // The request is sent raw so the ".." segment reaches the server exactly as written.
    auto r = http_raw(server.port(), "GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n", false);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status != 200) continue;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
    // More than 1000 bytes shows real file content came back, not an empty 200.
    EXPECT_GT(r.body.size(), 1000u) << c.target;
  }
}

// A route that waited for the promised body would stall here until the server's deadline; a route
// that takes no body, or less than announced, answers 413 at once, and 404 or 405 come before any
// body is read.
TEST_F(Http, EachRouteReadsOnlyTheBodyItTakes) {
  // Each request announces a body that never comes: where the route takes
  // none, or less, the answer comes at once.
  const std::string upgrade = kUpgradeHeaders;
  const std::string token = raw_token_header();
  struct Case {
    std::string request;
    unsigned status;
  };
  for (const auto& c : std::vector<Case>{
           {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", 413},
           {"HEAD /admin HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n", 413},
           {"GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 413},
           {"GET /ws/host HTTP/1.1\r\nHost: x\r\n" + upgrade + "Content-Length: 10\r\n\r\n", 413},
           {"POST /api/sessions/1/kick HTTP/1.1\r\nHost: x\r\n" + token + "Content-Length: 5000\r\n\r\n", 413},
           {"POST /api/hosts/1/note HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            "Content-Length: 2097153\r\n\r\n", 413},
           {"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", 404},
           {"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", 405},
       }) {
    // The note case announces 2097153 bytes, which is 2 × 1048576 + 1, one byte over the note
    // limit.
    EXPECT_EQ(http_raw(server.port(), c.request, c.request.starts_with("HEAD")).status, c.status) << c.request;
  }
  // A kick may carry a small body, and a note one of 2 MiB.
  EXPECT_EQ(admin_post("/api/sessions/1/kick", "{}").status, 404u);
  // The returned host is dropped at once, but its id stays known, and that is all the note needs.
  TestHost::connect(server.port(), "555555");
  std::string note = R"({"note":"x"})";
  // 2u << 20 is 2097152 bytes, exactly 2 MiB; the padding is trailing spaces, so the body stays
  // valid JSON.
  note.resize(2u << 20, ' ');
  EXPECT_EQ(admin_post("/api/hosts/555555/note", note).status, 204u);
}

// Each check waits for a shortened deadline to pass.
TEST(HttpDeadlines, ARequestMustArriveInATimeFitForItsSize) {
  // This test has its own server because it shortens the deadlines: 300 ms for the headers and 600
  // ms for the whole request.
  auto o = test::TestServer::defaults();
  o.timeouts.http_headers = 300ms;
  o.timeouts.http_request = 600ms;
  test::TestServer server(o);
  // Headers that never end.
  test::RawConnection headers(server.port());
  headers.send("GET / HTTP/1.1\r\nHost: x\r\n");
  // The 10 s allowed is far above the 300 ms deadline, so a slow machine does not make the check
  // fail.
  EXPECT_TRUE(headers.ended_within(10s));
  // A body that trickles for longer than a small request may take.
  test::RawConnection body(server.port());
  body.send("POST /api/hosts/1/note HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            "Content-Length: 1000\r\n\r\n");
  bool sending = true;
  // One byte about every 50 ms for up to 200 rounds, about 10 s, never completes 1000 bytes; the
  // loop stops once a send fails or the server has ended the connection.
  for (int i = 0; i < 200 && sending; ++i) {
    sending = body.send("x") && !body.ended_within(50ms);
  }
  EXPECT_FALSE(sending) << "a 1000-byte body still arriving after 10 s";
  // In good time, both are served.
  EXPECT_EQ(http_request(server.port(), "GET", "/healthz").body, "ok");
}

// The second server gets its own data directory, so the port held by the first is its only
// conflict.
TEST(ServerStart, ABusyPortGivesTheOsError) {
  test::TestServer first;
  auto o = test::TestServer::defaults();
  test::TempDir dir;
  o.data_dir = dir.path() / "server";
  o.listen = "127.0.0.1:" + std::to_string(first.port());
  auto second = start_server(o);
  ASSERT_FALSE(second.ok());
  // The error names the listen address and carries the operating system's own text and number.
  EXPECT_EQ(second.error(), "cannot listen on " + o.listen + ": Address already in use (os error 98)");
}

TEST_F(Http, WebsocketHandshakeRefusals) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // Builds a request to /ws/viewer; the version argument allows the HTTP/1.0 case, which gets 426
  // even with every upgrade header right.
  auto request = [&](const std::string& method, const std::string& headers, const std::string& version = "1.1") {
    return method + " /ws/viewer HTTP/" + version + "\r\nHost: x\r\n" + headers + "\r\n";
  };
  const std::string good = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n" + key;
  struct Case {
    std::string raw;
    unsigned status;
    std::string body;
  };
  // The cases drop one required upgrade header at a time, and each refusal's body names the header
  // that failed.
  for (const auto& c : std::vector<Case>{
           {request("GET", ""), 400, "Connection header did not include 'upgrade'"},
           {request("GET", "Connection: Upgrade\r\nUpgrade: h2c\r\n"), 400, "`Upgrade` header did not include 'websocket'"},
           {request("GET", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n" + key), 400,
            "`Sec-WebSocket-Version` header did not include '13'"},
           {request("GET", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"), 400,
            "`Sec-WebSocket-Key` header missing"},
           {request("GET", good, "1.0"), 426,
            "WebSocket request couldn't be upgraded since no upgrade state was present"},
       }) {
    auto r = http_raw(server.port(), c.raw);
    EXPECT_EQ(r.status, c.status) << c.raw;
    EXPECT_EQ(r.body, c.body) << c.raw;
  }
  // The refusal of a HEAD request has no body on the wire, so the connection
  // goes on with the next request.
  auto replies = test::http_raw_replies(server.port(), request("HEAD", good) + "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
                                        {true, false});
  EXPECT_EQ(replies[0].status, 405u);
  // The refusal announces its body's length even though, for HEAD, no body is sent.
  EXPECT_EQ(replies[0].header("Content-Length"), "28");
  EXPECT_EQ(replies[1].status, 200u);
  EXPECT_EQ(replies[1].body, "ok");
  // A client's subprotocol is not taken up.
  auto r = http_raw(server.port(), request("GET", good + "Sec-WebSocket-Protocol: chat\r\n"), true);
  EXPECT_EQ(r.status, 101u);
  EXPECT_FALSE(r.has_header("Sec-WebSocket-Protocol"));
}

TEST_F(Http, AdminTokenIsRequired) {
  // A missing token and a wrong query token get the same plain-text 401.
  for (const std::string target : {"/api/hosts", "/api/sessions", "/api/audit", "/api/hosts?token=wrong"}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 401u) << target;
    EXPECT_EQ(r.body, "invalid admin token");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // The token is also taken as a query parameter; with no hosts or sessions, the lists are empty
  // JSON arrays.
  EXPECT_EQ(get("/api/hosts?token=" + server.admin_token()).body, "[]");
  EXPECT_EQ(get("/api/sessions", {{"Authorization", "Bearer " + server.admin_token()}}).body, "[]");
  // A wrong Authorization header refuses the request even though the query token is right.
  EXPECT_EQ(get("/api/hosts?token=" + server.admin_token(), {{"Authorization", "Bearer nope"}}).status, 401u);
  // Id 1 parses, so the token check is reached and refuses a kick sent with no token, body or
  // content type.
  EXPECT_EQ(admin_post("/api/sessions/1/kick", "", "", false).status, 401u);
}

TEST_F(Http, HostsAndSessionsListedAndSorted) {
  // Two offline hosts with different last_seen, one online host with a pending and an admitted viewer.
  TestHost::connect(server.port(), "111111");
  wait_offline("111111");
  // 222222 is seen 100 s after 111111, so it must be listed before it among the offline hosts.
  clock.advance(100s);
  TestHost::connect(server.port(), "222222", test::test_device_key('b'));
  wait_offline("222222");
  auto host = TestHost::connect(server.port(), "333333", test::test_device_key('c'));
  auto pending = TestViewer::connect(server.port(), "333333");
  // Each viewer's connect reaches the host as a message carrying its sid.
  auto sid_pending = host.next().value("sid", 0u);
  clock.advance(10s);
  auto admitted = TestViewer::connect(server.port(), "333333");
  auto sid_admitted = host.next().value("sid", 0u);
  // The host's accept admits the second viewer; the first stays pending.
  host.ws->send_text(json{{"t", "accept"}, {"sid", sid_admitted}, {"width", 1}, {"height", 1}, {"name", "n"}, {"os", "o"}}.dump());
  ASSERT_EQ(admitted.next().value("t", ""), "accepted");

  auto hosts = admin_json("/api/hosts");
  ASSERT_EQ(hosts.size(), 3u) << hosts;
  // Both sides go through json::parse, which sorts object keys, so this compares content only;
  // member order is checked on the raw text below. The count of 1 counts only the admitted viewer.
  EXPECT_EQ(hosts[0].dump(), json::parse(R"({"id":"333333","name":"Test PC","os":"Linux","version":"0.1.0","online":true,"last_ip":"127.0.0.1","last_seen":)" +
                                          std::to_string(clock.unix_secs()) + R"(,"sessions":1,"note":""})").dump());
  EXPECT_EQ(hosts[1]["id"], "222222");
  EXPECT_EQ(hosts[2]["id"], "111111");
  EXPECT_EQ(hosts[2]["sessions"], 0);
  // Members in order, compact.
  auto raw = admin_get("/api/hosts").body;
  // rfind at position 0 is a starts-with test on the compact raw body.
  EXPECT_EQ(raw.rfind(R"([{"id":"333333","name":"Test PC","os":"Linux","version":"0.1.0","online":true,)", 0), 0u) << raw;

  auto sessions = admin_get("/api/sessions").body;
  // The admitted, active session, started 10 s later, comes before the pending one, whose start is
  // 10 s earlier.
  EXPECT_EQ(sessions, R"([{"sid":)" + std::to_string(sid_admitted) + R"(,"host_id":"333333","viewer_ip":"127.0.0.1","active":true,"started":)" +
                          std::to_string(clock.unix_secs()) + R"(},{"sid":)" + std::to_string(sid_pending) +
                          R"(,"host_id":"333333","viewer_ip":"127.0.0.1","active":false,"started":)" +
                          std::to_string(clock.unix_secs() - 10) + "}]");
}

TEST_F(Http, KickEndsASession) {
  // A non-numeric id is refused with 400 before any token is asked for.
  EXPECT_EQ(http_request(server.port(), "POST", "/api/sessions/abc/kick").status, 400u);  // before the token
  // 4294967296 is 2^32, one more than the largest 32-bit unsigned value, and is refused as a bad
  // id rather than looked up.
  EXPECT_EQ(http_request(server.port(), "POST", "/api/sessions/4294967296/kick").status, 400u);
  EXPECT_EQ(admin_post("/api/sessions/77/kick", "", "").status, 404u);

  auto host = TestHost::connect(server.port());
  auto viewer = TestViewer::connect(server.port(), host.id);
  auto sid = host.next().value("sid", 0u);
  // A leading "+" before the sid still parses as that number, and the kick succeeds with 204 and
  // no body.
  auto r = admin_post("/api/sessions/+" + std::to_string(sid) + "/kick", "", "");
  EXPECT_EQ(r.status, 204u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(viewer.next(), (json{{"t", "closed"}, {"reason", "Disconnected by administrator"}}));
  EXPECT_TRUE(viewer.ws->recv().is_closed());
  EXPECT_TRUE(viewer.ws->got_bare_close());
  EXPECT_EQ(host.next(), (json{{"t", "viewer_left"}, {"sid", sid}}));
  // A 300 ms wait shows the viewer's own closing does not make the host get a second viewer_left.
  EXPECT_TRUE(host.next(300ms).is_null());  // no second viewer_left from the viewer's own end

  // Both entries are written just after the messages they follow, by
  // different connections, so either may come first.
  json audit;
  // Returns the first audit record with this event, or a null json when there is none.
  auto entry = [&](const std::string& event) {
    for (const auto& e : audit) {
      if (e["event"] == event) return e;
    }
    return json();
  };
  test::wait_for([&] {
    audit = admin_json("/api/audit");
    return !entry("session_kicked").is_null() && !entry("connect_attempt").is_null();
  });
  EXPECT_EQ(entry("session_kicked"), (json{{"ts", clock.unix_secs()}, {"event", "session_kicked"}, {"host_id", host.id},
                                           {"sid", sid}, {"ip", "127.0.0.1"}, {"detail", "by admin"}}));
  EXPECT_EQ(entry("connect_attempt")["sid"], sid);
  // The kicked session is gone, so a second kick finds nothing.
  EXPECT_EQ(admin_post("/api/sessions/" + std::to_string(sid) + "/kick", "", "").status, 404u);
}

TEST_F(Http, NotesAreCheckedTruncatedAndSaved) {
  auto host = TestHost::connect(server.port(), "444444");
  const std::string path = "/api/hosts/444444/note";
  // Body refusals come before the token check.
  EXPECT_EQ(admin_post(path, R"({"text":"x"})", "application/json", false).status, 422u);
  // After the token-free 422, the checks send the token: a duplicate key or a non-string note
  // gives 422, and trailing text after the object gives 400.
  EXPECT_EQ(admin_post(path, R"({"note":"a","note":"b"})").status, 422u);
  EXPECT_EQ(admin_post(path, R"({"note":1})").status, 422u);
  EXPECT_EQ(admin_post(path, R"({"note":"x"} y)").status, 400u);
  EXPECT_EQ(admin_post(path, R"({"note":"x"})", "text/plain").status, 415u);
  EXPECT_EQ(admin_post(path, R"({"note":"x"})", "").status, 415u);
  // 3 MiB of spaces exceeds the note's 2 MiB limit.
  EXPECT_EQ(admin_post(path, std::string(3u << 20, ' ')).status, 413u);
  // An id that percent-decodes to the byte 0xff is refused with 400 before the token check.
  EXPECT_EQ(admin_post("/api/hosts/%ff/note", R"({"note":"x"})", "application/json", false).status, 400u);
  EXPECT_EQ(admin_post(path, R"({"note":"x"})", "application/json", false).status, 401u);
  EXPECT_EQ(admin_post("/api/hosts/999999/note", R"({"note":"x"})").status, 404u);

  std::string two_byte;
  // 250 two-byte characters make 500 bytes; the saved note is 400 bytes, which is 200 whole
  // characters.
  for (int i = 0; i < 250; ++i) two_byte += "é";
  // The unknown member "other" is ignored, and a +json content type with a charset is accepted as
  // JSON.
  EXPECT_EQ(admin_post(path, json{{"note", two_byte}, {"other", 1}}.dump(), "application/problem+json; charset=utf-8").status, 204u);
  // The table is read back from hosts.json, so this checks what was written to disk, not only the
  // server's memory.
  auto table = parse_known_hosts(platform::read_file(server.data_dir() / "hosts.json").value_or(""));
  EXPECT_EQ(table.at("444444").note.size(), 400u);
  EXPECT_EQ(admin_json("/api/hosts")[0]["note"].get<std::string>().size(), 400u);
}

TEST_F(Http, AuditLimit) {
  // Each temporary host disconnects at once, so each of the four leaves one host_online and one
  // host_offline entry.
  for (int i = 0; i < 4; ++i) TestHost::connect(server.port(), "12345" + std::to_string(i));
  auto count = [&](const std::string& q) { return admin_json("/api/audit" + q).size(); };
  // Each host wrote host_online and, once gone, host_offline.
  test::wait_for([&] { return count("") >= 8; });
  EXPECT_EQ(count(""), 8u);
  // %2B decodes to "+", giving limit "+3", which gives 3 entries; a limit that does not parse is
  // ignored and every entry is returned.
  EXPECT_EQ(count("?limit=%2B3"), 3u);  // "+" itself would be a space
  EXPECT_EQ(count("?limit=0"), 0u);
  EXPECT_EQ(count("?limit=abc"), 8u);
}

TEST_F(Http, KnownHostsSurviveARestart) {
  auto host = TestHost::connect(server.port(), "654321");
  auto token = server.admin_token();
  host.ws->close();
  server.restart();
  // The admin token and the host table both survive the restart; the host, gone before it, is
  // listed offline.
  EXPECT_EQ(server.admin_token(), token);
  auto hosts = admin_json("/api/hosts");
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["id"], "654321");
  EXPECT_FALSE(hosts[0]["online"]);
  // The file is exactly the table's pretty form.
  auto text = platform::read_file(server.data_dir() / "hosts.json").value_or("");
  // Parsing the file and formatting it again gives the same text, so what is saved is already in
  // canonical form.
  EXPECT_EQ(text, format_known_hosts(parse_known_hosts(text)));
  EXPECT_EQ(text.rfind("{\n  \"654321\": {\n    \"key_hash\": \"", 0), 0u);
  // The same device gets its id back; another one does not.
  EXPECT_EQ(TestHost::connect(server.port(), "654321").id, "654321");
  // The same id asked for with another device key makes the connect throw.
  EXPECT_THROW(TestHost::connect(server.port(), "654321", test::test_device_key('z')), std::runtime_error);
}

}  // namespace
}  // namespace lw::server
