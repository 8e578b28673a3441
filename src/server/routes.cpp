/*
 * Maps a request's method and path to a route from a fixed table and answers the small HTTP
 * questions the handlers ask. These cover body limits, extra headers, path-segment and query
 * decoding, target splitting and websocket handshake checks. match_route tries each table entry in
 * turn, and the first path match decides between Found and WrongMethod. Only when no entry matches
 * does it ask pages.h whether the path is a page script. Query decoding is lenient, while
 * path-segment decoding refuses bad escapes and non-UTF-8 results.
 */
#include "server/routes.h"

#include <array>
#include <cctype>

#include "core/utf8.h"
#include "server/pages.h"

namespace lw::server {

namespace {

// One route: the method it accepts and a path pattern with at most one "*" segment.
struct Entry {
  std::string_view method;
  std::string_view path;  // "*" stands for one segment parameter
  Route route;
};

constexpr std::array kRoutes = {
    Entry{"GET", "/", Route::ViewerPage},
    Entry{"GET", "/admin", Route::AdminPage},
    Entry{"GET", "/favicon.ico", Route::Favicon},
    Entry{"GET", "/healthz", Route::Healthz},
    Entry{"GET", "/ws/host", Route::WsHost},
    Entry{"GET", "/ws/viewer", Route::WsViewer},
    Entry{"GET", "/api/hosts", Route::ApiHosts},
    Entry{"GET", "/api/sessions", Route::ApiSessions},
    Entry{"POST", "/api/sessions/*/kick", Route::ApiKick},
    Entry{"POST", "/api/hosts/*/note", Route::ApiNote},
    Entry{"GET", "/api/audit", Route::ApiAudit},
};

// Matches `path` against a pattern; the "*" segment must be non-empty.
bool match_pattern(std::string_view pattern, std::string_view path, std::string& param) {
  auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == path;
  auto prefix = pattern.substr(0, star);
  auto suffix = pattern.substr(star + 1);
  // The "<=" refuses an empty middle: "/api/sessions//kick" has 19 = 14 + 5 chars.
  if (path.size() <= prefix.size() + suffix.size()) return false;
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return false;
  auto middle = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (middle.find('/') != std::string_view::npos) return false;
  param = std::string(middle);
  return true;
}

// The value of one hex digit in either case, or -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lenient form decoding: malformed escapes are kept as written.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // "+" is read before escapes are decoded, so "%2B" yields a literal "+" while "+" yields a
    // space.
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Decoded bytes may not form valid UTF-8; utf8::sanitize is applied to the result before it is
  // returned.
  return utf8::sanitize(out);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The unsigned char cast keeps std::tolower defined for bytes above 0x7F.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Whether a comma-separated header value lists `token` (case-insensitive).
bool lists_token(std::string_view value, std::string_view token) {
  while (true) {
    auto comma = value.find(',');
    // Example: "keep-alive, Upgrade" fails on "keep-alive", then matches the trimmed "Upgrade". An
    // empty element never matches.
    if (iequals(trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

RouteMatch match_route(std::string_view method, std::string_view path) {
  RouteMatch m;
  std::string param;
  for (const auto& e : kRoutes) {
    if (!match_pattern(e.path, path, param)) continue;
    // The table's paths are distinct, so the first path match is the only one. A wrong method ends
    // the search with WrongMethod rather than trying later entries.
    bool ok = method == e.method || (e.method == "GET" && method == "HEAD");
    if (ok) {
      m.kind = RouteMatch::Kind::Found;
      m.route = e.route;
      m.param = std::move(param);
      return m;
    }
    m.kind = RouteMatch::Kind::WrongMethod;
    // A GET route also serves HEAD, so both go in Allow, e.g. POST /api/hosts gets "GET,HEAD".
    m.allow = e.method == "GET" ? "GET,HEAD" : std::string(e.method);
    return m;
  }
  if (page_script(path)) {
    if (method == "GET" || method == "HEAD") {
      m.kind = RouteMatch::Kind::Found;
      m.route = Route::PageScript;
      m.param = std::string(path);
    } else {
      m.kind = RouteMatch::Kind::WrongMethod;
      m.allow = "GET,HEAD";
    }
  }
  return m;
}

std::size_t body_limit(const RouteMatch& match) {
  if (match.kind != RouteMatch::Kind::Found) return 0;
  switch (match.route) {
    case Route::ApiNote:
      // 2 << 20 = 2 MiB for the note; the kick gets 4 KiB.
      return std::size_t{2} << 20;
    case Route::ApiKick:
      return 4 * 1024;
    default:
      return 0;
  }
}

std::vector<std::pair<std::string_view, std::string_view>> answer_headers(std::string_view path) {
  std::vector<std::pair<std::string_view, std::string_view>> out{{"X-Content-Type-Options", "nosniff"}};
  // Exact paths only: "/admin/" gets no framing or opener headers.
  if (path == "/" || path == "/admin") {
    out.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
    out.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
  }
  if (path.starts_with("/api/")) out.emplace_back("Cache-Control", "no-store");
  return out;
}

std::optional<std::string> decode_path_segment(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    // Unlike form_decode, a truncated escape fails: "ab%4" gives none, while "+" stays a literal
    // plus.
    if (i + 2 >= segment.size()) return std::nullopt;
    int hi = hex_value(segment[i + 1]), lo = hex_value(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!utf8::is_valid(out)) return std::nullopt;
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      auto key = form_decode(pair.substr(0, eq));
      auto value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      // Pairs are stored in order, so a repeated key ends with its last value. A pair without "="
      // maps to an empty value.
      out[std::move(key)] = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  // Only the first "?" splits, so any later "?" stays in the query.
  auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::optional<HandshakeRefusal> check_websocket_handshake(const HandshakeHeaders& h) {
  // Checks run in a fixed order and only the first failure is reported. Connection must list
  // "upgrade" among its tokens, while Upgrade must equal "websocket" as a whole,
  // case-insensitively, and the version must be exactly "13".
  if (h.method != "GET") return HandshakeRefusal{405, "Request method must be `GET`"};
  if (!h.connection || !lists_token(*h.connection, "upgrade")) {
    return HandshakeRefusal{400, "Connection header did not include 'upgrade'"};
  }
  if (!h.upgrade || !iequals(*h.upgrade, "websocket")) {
    return HandshakeRefusal{400, "`Upgrade` header did not include 'websocket'"};
  }
  if (!h.version || *h.version != "13") {
    return HandshakeRefusal{400, "`Sec-WebSocket-Version` header did not include '13'"};
  }
  if (!h.has_key) return HandshakeRefusal{400, "`Sec-WebSocket-Key` header missing"};
  if (!h.can_upgrade) {
    return HandshakeRefusal{426, "WebSocket request couldn't be upgraded since no upgrade state was present"};
  }
  return std::nullopt;
}

}  // namespace lw::server
