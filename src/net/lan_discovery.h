// LAN discovery: PCs answer small JSON queries on UDP 21119 from what the
// program currently announces about itself; a querier broadcasts a query (or
// sends it to one typed address) and collects the answers for a bounded time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "host/shared_records.h"

namespace lw::net {

inline constexpr std::uint16_t kDiscoveryPort = 21119;
inline constexpr std::uint16_t kEmbeddedServerPort = 21118;
// Receive buffers: a datagram is handled only when it fits.
inline constexpr std::size_t kAnswerDatagramMax = 2048;
inline constexpr std::size_t kQueryDatagramMax = 1024;

struct Query {
  enum class Kind { Id, Server, Any };
  Kind kind = Kind::Any;
  std::string id;  // Kind::Id only

  static Query for_id(std::string id) { return Query{Kind::Id, std::move(id)}; }
  static Query server() { return Query{Kind::Server, {}}; }
  static Query any() { return Query{Kind::Any, {}}; }
  bool operator==(const Query&) const = default;
};

struct Answer {
  std::optional<std::string> id;
  std::string name;
  std::string server;
  bool is_server = false;
  bool operator==(const Answer&) const = default;
};

// What this PC says about itself, refreshed by its owner every 2 s.
struct LanAnnouncement {
  std::string name;
  std::string server;  // http(s) base of the configured server; empty when none
  std::optional<std::string> id;
  bool server_running = false;
  std::uint16_t port = kEmbeddedServerPort;
};
using SharedLanAnnouncement = std::shared_ptr<host::Locked<LanAnnouncement>>;

// Compact JSON, "q" first.
std::string encode_query(const Query& query);
// None for anything but one JSON object with a known "q" (and a text "id" for
// id queries); other members are ignored.
std::optional<Query> parse_query(std::string_view datagram);

// Compact JSON, members id, name, server, is_server.
std::string serialize_answer(const Answer& answer);
// None unless the datagram is one JSON object with name, server and is_server
// (id absent or null, or a text) and the values are usable: an id of 6 to 12
// digits, a server that is an http:// or https:// address without blanks or
// control characters. Unknown members are ignored.
std::optional<Answer> parse_answer(std::string_view datagram);

// A JSON array of answers, as the desktop hands them to its pages.
std::string answers_json(const std::vector<Answer>& answers);

// `server` with every "127.0.0.1", then every "localhost", replaced by `local_ip`;
// unchanged without one.
std::string advertised_url(std::string_view server, const std::optional<boost::asio::ip::address_v4>& local_ip);

// The responder's decision for one query, from the announcement and the local
// address that faces the querier; none means no answer.
std::optional<Answer> answer_query(const Query& query, const LanAnnouncement& announced,
                                   const std::optional<boost::asio::ip::address_v4>& local_ip);

// How the responder takes its port, and whom it tells when it cannot.
struct ResponderOptions {
  std::uint16_t port = kDiscoveryPort;
  // Each change, on the responder's loop: why the port could not be taken
  // (discovery by address is off), or none once it is taken again.
  std::function<void(const std::optional<std::string>& off_reason)> on_change;
  // The waits between tries at a port another program holds: each drawn in
  // [half, whole) of a step that doubles from the first up to the longest.
  std::chrono::steady_clock::duration first_retry = std::chrono::seconds(2);
  std::chrono::steady_clock::duration longest_retry = std::chrono::seconds(60);
  std::function<double()> draw_share;  // empty: the platform's random source
};

// Why the port could not be bound, in words for the person at this PC.
std::string discovery_off_reason(const boost::system::error_code& error, std::uint16_t port);

// The wait before the next try at the port after `failures` failed ones (1 or
// more), `share` (in [0, 1)) being a random draw.
std::chrono::steady_clock::duration discovery_retry_wait(const ResponderOptions& options, int failures,
                                                         double share);

// Answers queries on the port until the socket is closed or the task is
// cancelled. While the port cannot be bound (another program holds it) it
// says why once, through on_change and a line on standard error, and tries
// again after a jittered, growing wait. One datagram in, at most one out.
boost::asio::awaitable<void> run_discovery_responder(SharedLanAnnouncement announcement,
                                                     ResponderOptions options = {});

// 255.255.255.255:port, then the /24 broadcast address of the network this PC
// uses towards the internet, when that can be found.
std::vector<boost::asio::ip::udp::endpoint> discovery_targets(std::uint16_t port = kDiscoveryPort);

// Sends the query to every target and collects answers in two rounds of half the
// time-out each; an answer with the same server and id as an earlier one is
// dropped. With first_only the first valid answer ends the call. Never fails.
boost::asio::awaitable<std::vector<Answer>> discover(std::vector<boost::asio::ip::udp::endpoint> targets,
                                                     Query query, std::chrono::nanoseconds timeout,
                                                     bool first_only);

// discover() on a private event loop, for callers without one.
std::vector<Answer> discover_blocking(std::vector<boost::asio::ip::udp::endpoint> targets, Query query,
                                      std::chrono::nanoseconds timeout, bool first_only);

// The desktop's LAN scan for servers: a server query to the discovery targets,
// 1.2 s, every answer.
boost::asio::awaitable<std::vector<Answer>> discover_servers();

// A partner typed as an address (an any query to it alone, 1.5 s) or as an id
// (an id query to the discovery targets, 0.9 s): the first answer, if any.
boost::asio::awaitable<std::optional<Answer>> find_partner(std::string typed);

// For a typed partner: "IPv4" or "IPv4:port" (port 21119 when none) gives that
// single target; anything else is none (then it is an id).
std::optional<boost::asio::ip::udp::endpoint> typed_address_target(std::string_view typed);

}  // namespace lw::net
