// The route table and the small pieces of HTTP the handlers need (query and
// path decoding, the websocket handshake checks), free of any HTTP library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw::server {

enum class Route {
  ViewerPage,
  AdminPage,
  Favicon,
  Healthz,
  WsHost,
  WsViewer,
  ApiHosts,
  ApiSessions,
  ApiKick,
  ApiNote,
  ApiAudit,
  PageScript,  // a script the viewer page loads (pages.h); `param` is its path
};

struct RouteMatch {
  enum class Kind { Found, NotFound, WrongMethod };
  Kind kind = Kind::NotFound;
  Route route = Route::Healthz;
  std::string param;  // the raw {sid} or {id} segment, still percent-encoded
  std::string allow;  // the Allow header for WrongMethod
};

// `method` as sent ("GET", "HEAD", "POST", …); `path` without the query. Paths
// match exactly; HEAD is served by a GET route.
RouteMatch match_route(std::string_view method, std::string_view path);

// The most body a request on `route` may carry. A GET route (and so every
// websocket upgrade) takes none; the kick takes a small one; only the note
// reads up to 2 MiB. Paths that match no route, or not with that method,
// take none either.
std::size_t body_limit(const RouteMatch& match);

// The headers every answer to a request for `path` carries besides its own,
// whatever its status: browsers take the content type as given and guess
// none; the viewer and admin pages are not framed by another site (a page
// under another's frame could be clicked through unseen) and keep no link
// to a page of another site that opened them or that they open (which could
// otherwise send their tab elsewhere); the admin interface's answers are never
// stored by a browser or a cache.
std::vector<std::pair<std::string_view, std::string_view>> answer_headers(std::string_view path);

// Percent-decoding of one path segment; none when an escape is malformed or
// the result is not UTF-8.
std::optional<std::string> decode_path_segment(std::string_view segment);

// The query as form-urlencoded pairs ("+" is a space); a repeated key keeps its
// last value. Never fails: malformed escapes stay as they are.
std::map<std::string, std::string> parse_query(std::string_view query);

// Splits a request target into path and query (without the "?").
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

// The reason a websocket opening handshake is refused, in checking order.
struct HandshakeRefusal {
  unsigned status;
  std::string body;
};
struct HandshakeHeaders {
  std::string_view method;
  std::optional<std::string_view> connection;
  std::optional<std::string_view> upgrade;
  std::optional<std::string_view> version;
  bool has_key = false;
  bool can_upgrade = true;  // false for a request that cannot switch protocols
};
std::optional<HandshakeRefusal> check_websocket_handshake(const HandshakeHeaders& h);

}  // namespace lw::server
