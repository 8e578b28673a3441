// Route matching, request decoding, handshake checks, client addresses and the
// admin token, without a network.
#include <gtest/gtest.h>

#include <random>

#include <boost/asio/ip/address.hpp>

#include "server/address_key.h"
#include "server/admin_api.h"
#include "server/client_ip.h"
#include "server/routes.h"

namespace lw::server {
namespace {

// Each case goes through match_route and checks its kind. A WrongMethod case also checks the allow
// list. Any other case checks the captured parameter, which is empty when there is none. For
// example, POST /api/sessions/12/kick captures "12". An empty segment or two segments in its place
// find nothing, and "a%20b" is captured still encoded.
TEST(Routes, ExactPathsMethodsAndParameters) {
  struct Case {
    std::string method, path;
    RouteMatch::Kind kind;
    std::string param_or_allow;
  };
  using K = RouteMatch::Kind;
  for (const auto& c : std::vector<Case>{
           {"GET", "/", K::Found, ""},
           {"HEAD", "/healthz", K::Found, ""},
           {"POST", "/healthz", K::WrongMethod, "GET,HEAD"},
           {"GET", "/admin/", K::NotFound, ""},
           {"GET", "/ws/hostx", K::NotFound, ""},
           {"POST", "/api/sessions/12/kick", K::Found, "12"},
           {"GET", "/api/sessions/12/kick", K::WrongMethod, "POST"},
           {"POST", "/api/sessions//kick", K::NotFound, ""},
           {"POST", "/api/sessions/1/2/kick", K::NotFound, ""},
           {"POST", "/api/hosts/a%20b/note", K::Found, "a%20b"},
       }) {
    auto m = match_route(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
    EXPECT_EQ(c.kind == K::WrongMethod ? m.allow : m.param, c.param_or_allow) << c.path;
  }
}

TEST(Routes, QueryAndPathDecoding) {
  // '+' reads as a space and %21 as '!'. A repeated key keeps its last value ("2"). A malformed
  // escape such as "%zz" stays as written. A key without '=' maps to the empty string.
  auto q = parse_query("token=a+b%21&limit=1&limit=2&bad=%zz&flag");
  EXPECT_EQ(q["token"], "a b!");
  EXPECT_EQ(q["limit"], "2");
  EXPECT_EQ(q["bad"], "%zz");
  EXPECT_EQ(q["flag"], "");
  // decode_path_segment returns an optional. "%2F" decodes to a slash inside the segment, while
  // "%ff" and the truncated "%4" give no value at all.
  EXPECT_EQ(decode_path_segment("a%2Fb"), "a/b");
  EXPECT_FALSE(decode_path_segment("%ff"));
  EXPECT_FALSE(decode_path_segment("%4"));
}

TEST(Routes, HandshakeRefusalsInOrder) {
  // With every field acceptable, no refusal comes back, which is an empty optional.
  HandshakeHeaders ok{"GET", "keep-alive, Upgrade", "WebSocket", "13", true, true};
  EXPECT_FALSE(check_websocket_handshake(ok));
  // Copies the good headers, applies one change, and turns the refusal into "status body", or
  // "accepted" when there is none. Each case therefore shows what breaking just that field
  // produces.
  auto with = [&](auto change) {
    auto h = ok;
    change(h);
    auto r = check_websocket_handshake(h);
    return r ? std::to_string(r->status) + " " + r->body : std::string("accepted");
  };
  EXPECT_EQ(with([](auto& h) { h.method = "HEAD"; }), "405 Request method must be `GET`");
  // connection is optional, and an absent Connection header is refused with 400.
  EXPECT_EQ(with([](auto& h) { h.connection.reset(); }), "400 Connection header did not include 'upgrade'");
  EXPECT_EQ(with([](auto& h) { h.upgrade = "h2c"; }), "400 `Upgrade` header did not include 'websocket'");
  EXPECT_EQ(with([](auto& h) { h.version = "8"; }), "400 `Sec-WebSocket-Version` header did not include '13'");
  EXPECT_EQ(with([](auto& h) { h.has_key = false; }), "400 `Sec-WebSocket-Key` header missing");
  // Only a missing upgrade state gives 426; every other refusal here is 400 or 405.
  EXPECT_EQ(with([](auto& h) { h.can_upgrade = false; }),
            "426 WebSocket request couldn't be upgraded since no upgrade state was present");
}

TEST(ClientIp, ForwardedForOnlyWhenTrusted) {
  struct Case {
    bool trust;
    std::optional<std::string> header;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {false, "203.0.113.9", "192.0.2.1"},
           // The last element is the one the proxy added; the client wrote the rest.
           {true, "10.0.0.1, 203.0.113.9", "203.0.113.9"},
           {true, "10.0.0.1,10.0.0.2 ,\t203.0.113.9 ", "203.0.113.9"},
           {true, " \t198.51.100.4 ", "198.51.100.4"},
           {true, "10.0.0.1,", "192.0.2.1"},
           {true, " ", "192.0.2.1"},
           {true, "", "192.0.2.1"},
           {true, "10.0.0.\x80, 203.0.113.9", "192.0.2.1"},
           {true, std::nullopt, "192.0.2.1"},
           // An address or nothing: a port is dropped, anything else names nobody.
           {true, "7.7.7.7:5555", "7.7.7.7"},
           {true, "[2001:db8::1]:443", "2001:db8::1"},
           {true, "[2001:db8::1]", "2001:db8::1"},
           {true, "2001:DB8:0::1", "2001:db8::1"},
           {true, "::ffff:198.51.100.4", "198.51.100.4"},
           {true, "[::ffff:198.51.100.4]:80", "198.51.100.4"},
           {true, "word", "192.0.2.1"},
           {true, "<b>not-an-ip</b>", "192.0.2.1"},
           {true, std::string(7000, 'A'), "192.0.2.1"},
           {true, "unknown", "192.0.2.1"},
           {true, "7.7.7.7:", "192.0.2.1"},
           {true, "7.7.7.7:65536", "192.0.2.1"},
           {true, "7.7.7.7:-1", "192.0.2.1"},
           {true, "7.7.7", "192.0.2.1"},
           {true, "7.7.7.7.7", "192.0.2.1"},
           {true, "2001:db8::1:443", "2001:db8::1:443"},  // an address of its own, as written
           {true, "[2001:db8::1]443", "192.0.2.1"},
           {true, "[2001:db8::1", "192.0.2.1"},
           {true, "[7.7.7.7]:80", "192.0.2.1"},
           {true, "fe80::1%eth0", "192.0.2.1"},
           {true, "[fe80::1%25eth0]:80", "192.0.2.1"},
           {true, "example.com:80", "192.0.2.1"},
           {true, "_hidden", "192.0.2.1"},
       }) {
    // client_ip takes an optional string_view; h views c.header, which outlives the call.
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(client_ip(c.trust, h, "192.0.2.1"), c.expected) << c.header.value_or("<none>").substr(0, 80);
  }
}

// Whatever the bytes, the element is an address that reads back as itself, or none.
TEST(ClientIp, AForwardedElementOfAnyBytesIsAnAddressOrNothing) {
  // A fixed seed makes the 20000 elements the same on every run, so a failure can be reproduced.
  std::minstd_rand gen(42);
  const std::string alphabet = "0123456789abcdefABCDEF.:[]% \t,-x\xff";
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 47, and each character is drawn from the alphabet.
    std::string element(gen() % 48, ' ');
    for (auto& c : element) c = alphabet[gen() % alphabet.size()];
    // Whatever text forwarded_address yields must parse back without error and print unchanged
    // through address_text. So it is already in that canonical form.
    if (auto a = forwarded_address(element)) {
      boost::system::error_code ec;
      EXPECT_EQ(address_text(boost::asio::ip::make_address(*a, ec)), *a) << element;
      EXPECT_FALSE(ec) << element;
    }
  }
}

// Per-address limits count an IPv6 client by its /64 and an IPv4-mapped one
// as the IPv4 address it is.
TEST(AddressKey, IPv6ByItsSlash64) {
  // IPv4 and IPv4-mapped addresses key as the plain IPv4 text. IPv6 keeps its first four groups
  // plus "::/64". "2001:db8:1:2::1" therefore shares a key with the long address, while "...:3::1"
  // does not, and "::1" has an all-zero prefix.
  EXPECT_EQ(address_key("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(address_key("::ffff:192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(address_key("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64");
  EXPECT_EQ(address_key("2001:db8:1:2::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(address_key("2001:db8:1:3::1"), "2001:db8:1:3::/64");
  EXPECT_EQ(address_key("::1"), "::/64");
}

TEST(AdminAccess, TokenFromBearerHeaderOrQuery) {
  // Only admin_token is set on this state.
  RendezvousState state;
  state.admin_token = "0123456789abcdef";
  std::map<std::string, std::string> good{{"token", "0123456789abcdef"}}, none;
  EXPECT_FALSE(check_admin_token(state, std::nullopt, none));
  EXPECT_TRUE(check_admin_token(state, "Bearer 0123456789abcdef", none));
  EXPECT_TRUE(check_admin_token(state, std::nullopt, good));
  // A header that is not "Bearer " as written, such as the lowercase one here or one with a 0x80
  // byte, is unusable, and the query token decides. A usable header decides alone, even when the
  // query matches.
  EXPECT_TRUE(check_admin_token(state, "bearer 0123456789abcdef", good));  // unusable header: query decides
  EXPECT_FALSE(check_admin_token(state, "Bearer wrong", good));            // a usable header wins
  EXPECT_TRUE(check_admin_token(state, "Bearer \x80", good));
  // A wrong first character, a wrong last character, an extra character and an empty token are all
  // refused, so only the whole token matches.
  for (std::string bad : {"1123456789abcdef", "0123456789abcdee", "0123456789abcdef0", ""}) {
    EXPECT_FALSE(check_admin_token(state, "Bearer " + bad, none)) << bad;
  }
}

TEST(AdminAccess, AuditLimit) {
  struct Case {
    std::optional<std::string> value;
    std::size_t expected;
  };
  // The limit falls back to 300 when it is absent, empty, non-numeric, negative, a bare sign, or
  // too long to parse. A leading '+' is accepted ("+10" gives 10), 0 stays 0, and values above
  // 5000 are capped, so 20000 becomes 5000.
  for (const auto& c : std::vector<Case>{{std::nullopt, 300},
                                         {"", 300},
                                         {"abc", 300},
                                         {"-1", 300},
                                         {"+", 300},
                                         {"+10", 10},
                                         {"0", 0},
                                         {"20000", 5000},
                                         {"1234567890123456789012345", 300}}) {
    std::map<std::string, std::string> q;
    if (c.value) q["limit"] = *c.value;
    EXPECT_EQ(parse_audit_limit(q), c.expected) << c.value.value_or("<absent>");
  }
}

}  // namespace
}  // namespace lw::server
