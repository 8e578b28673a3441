// The listener, the HTTP side of every connection and the server's lifetime.
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/log.h"
#include "server/admin_api.h"
#include "server/admin_workers.h"
#include "server/address_key.h"
#include "server/client_ip.h"
#include "server/pages.h"
#include "server/routes.h"
#include "server/options_env.h"
#include "server/server.h"
#include "server/unproven_gate.h"
#include "server/websocket_session.h"

namespace lw::server {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::awaitable;
using tcp = net::ip::tcp;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// No route takes a larger body (the note's limit); the parser checks an
// announced length against it as soon as the headers are in.
constexpr std::size_t kLargestBody = std::size_t{2} << 20;
// Room for a request's headers (the parser takes at most 8 KiB of them) and
// the body bytes passing through.
constexpr std::size_t kReadBufferMax = 16 * 1024;
// A refused request's remaining bytes are read and dropped for this long, at
// most this many, so that the answer is not lost to a reset. When the server
// is busy, a little is enough: what a small request still sends.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kDrainMax = 4 * kLargestBody;
constexpr std::size_t kBusyDrainMax = 64 * 1024;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kTooLarge = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view kNoBody = "This request takes no body.";
constexpr std::string_view kBusy = "The server is busy. Try again in a moment.";
constexpr std::string_view kTooManyWaiting =
    "Too many connections from this address are waiting; try again in a moment.";
constexpr std::string_view kNoOrigin = "The tunnel did not say where this request comes from.";

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = lw::logger("ostrane_server");
  return logger;
}

// Logs what escapes a connection's task instead of losing it silently.
void log_task_end(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log()->error("connection task failed: {}", ex.what());
  } catch (...) {
    log()->error("connection task failed");
  }
}

std::optional<std::string_view> first_header(const http::fields& f, std::string_view name) {
  auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  return it->value();
}

// A proxy may add a header line of its own after the client's: the last one
// holds what the proxy in front of us wrote.
std::optional<std::string_view> last_header(const http::fields& f, std::string_view name) {
  std::optional<std::string_view> last;
  for (auto [it, end] = f.equal_range(name); it != end; ++it) last = it->value();
  return last;
}

using Response = http::response<http::string_body>;

Response make_response(const http::request<http::string_body>& req, unsigned status, std::string_view content_type,
                       std::string body) {
  Response res{static_cast<http::status>(status), req.version()};
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  for (const auto& [name, value] : answer_headers(split_target(req.target()).first)) res.set(name, value);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// An OS error as the program writes them: the system's text, then its number.
std::string os_error(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

// The time a request may take beyond a small one's, or an answer to be read:
// a second for every `rate` bytes.
std::chrono::milliseconds time_for(std::size_t bytes, std::size_t rate) {
  return std::chrono::milliseconds(bytes / std::max<std::size_t>(rate, 1) * 1000);
}

// Writes an answer; to a HEAD request only its headers, with the length the
// body would have.
awaitable<beast::error_code> write_answer(beast::tcp_stream& stream, Response& res, bool head_only) {
  if (head_only) {
    auto length = res.body().size();
    res.body().clear();
    res.content_length(length);
  }
  http::serializer<false, http::string_body> sr{res};
  if (head_only) {
    sr.split(true);
    auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
    co_return ec;
  }
  auto [ec, n] = co_await http::async_write(stream, sr, use_tuple);
  co_return ec;
}

// Sends `res` and ends the connection. What the client is still sending is
// read and dropped for a moment, at most `drain_max` bytes, so that the answer
// is not lost to a reset.
awaitable<void> answer_and_close(beast::tcp_stream& stream, Response res, bool head_only, std::size_t drain_max) {
  stream.expires_after(kDrainTime);
  auto write = write_answer(stream, res, head_only);
  auto wec = co_await std::move(write);
  if (wec) co_return;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  char sink[4096];
  for (std::size_t drained = 0; drained < drain_max;) {
    auto [rec, got] = co_await stream.async_read_some(net::buffer(sink), use_tuple);
    if (rec) break;
    drained += got;
  }
}

// The most the read buffer takes while a read grows it: the new buffer, up
// to the buffer's limit, beside the old one until it has been copied over.
std::size_t read_buffer_peak(const beast::flat_buffer& buffer) {
  return buffer.capacity() < buffer.max_size() ? buffer.capacity() + buffer.max_size() : buffer.capacity();
}

// The route table's own answers: 404 for a path no route has, 405 with the
// route's methods for a known path and another method.
Response route_table_answer(const http::request<http::string_body>& req, const RouteMatch& match) {
  if (match.kind == RouteMatch::Kind::NotFound) return make_response(req, 404, "", "");
  auto res = make_response(req, 405, "", "");
  res.set(http::field::allow, match.allow);
  return res;
}

struct ServerCore {
  std::shared_ptr<RendezvousState> state;
  ServerTimeouts timeouts;
  SocketLimits limits;
  ConnectionTracker* tracker;
  UnprovenGate* gate;
  // Admin requests read files and wait for saves: they run there, never on a
  // connection's loop, where they would hold up every socket of that thread.
  AdminWorkers* admin;
  std::function<void()> on_request_read;  // tests only
  std::shared_ptr<const std::atomic<bool>> tunnel_runs;  // none: the server has no tunnel of its own
};

// The address a request comes from, as client_ip.h decides it; none when it
// is to be refused.
std::optional<std::string> request_ip(const ServerCore& core, const http::fields& f, const std::string& peer_ip) {
  RequestOrigin o;
  o.peer_ip = peer_ip;
  o.tunnel_runs = core.tunnel_runs && core.tunnel_runs->load();
  o.trust_proxy = core.state->trust_proxy;
  o.forwarded_for = last_header(f, "x-forwarded-for");
  for (auto [it, end] = f.equal_range(kTunnelVisitorHeader); it != end; ++it) o.tunnel_visitor.push_back(it->value());
  return request_client_ip(o);
}

// Runs an admin request on the admin workers; the connection's task resumes on
// its own loop with the answer, or with none once the server is stopping.
// (Named locals only around co_await: GCC 12 destroys temporaries of such a
// full expression twice.)
awaitable<std::optional<HttpAnswer>> answer_admin(std::shared_ptr<ServerCore> core, Route route, AdminRequest a) {
  auto* workers = core->admin;
  auto work = workers->run([core = std::move(core), route, a = std::move(a)] {
    return handle_admin_request(*core->state, route, a);
  });
  auto answer = co_await std::move(work);
  co_return answer;
}

// One TCP connection: HTTP requests until it ends or becomes a websocket.
// Until a websocket on it proves itself, it is one of the unproven: what it
// makes the server hold comes out of the gate's budget, each request must
// arrive in a time fit for its size, and a route reads no more body than it
// needs.
awaitable<void> serve_connection(std::shared_ptr<Connection> conn, std::optional<UnprovenSlot> slot,
                                  std::string peer_ip, std::shared_ptr<ServerCore> core) {
  beast::error_code ignored;
  beast::tcp_stream& stream = *conn->http;
  const ServerTimeouts& t = core->timeouts;
  beast::flat_buffer buffer(kReadBufferMax);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kLargestBody);
    // The headers, counting the wait for them, within a few seconds.
    const auto started = std::chrono::steady_clock::now();
    stream.expires_at(started + t.http_headers);
    beast::error_code ec;
    while (!ec && !parser.is_header_done()) {
      // Counted before the read, as the read may grow the buffer. False when
      // closed to make room for others: its socket is going.
      if (!slot->hold(read_buffer_peak(buffer))) {
        ec = net::error::operation_aborted;
        break;
      }
      auto [rec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
      ec = rec;
      if (!ec && !slot->hold(buffer.capacity())) ec = net::error::operation_aborted;
    }
    // A refusal ends the connection; what is still coming is barely read.
    std::optional<Response> refusal;
    std::size_t drain = kDrainMax;
    // Where this request comes from: through a tunnel or a proxy, each request
    // of a connection may come from another client.
    std::string ip = peer_ip;
    std::optional<std::string> origin;
    if (!ec) origin = request_ip(*core, parser.get(), peer_ip);
    FullNetwork full;
    if (ec == http::error::body_limit) {
      refusal = make_response(parser.get(), 413, kPlainText, std::string(kTooLarge));
    } else if (ec) {
      break;
    } else if (!origin) {
      refusal = make_response(parser.get(), 400, kPlainText, std::string(kNoOrigin));
    } else if (ip = std::move(*origin); !slot->move_to(ip, &full)) {
      // Its client (or its /56 or /48) already keeps as many unproven connections as it may.
      if (core->state->refusals.first("unproven connections", full.key, core->state->clock->now())) {
        log()->info("connections refused: {} keeps {} unproven connections, its most", lw::printable(full.key),
                    full.most);
      }
      refusal = make_response(parser.get(), 503, kPlainText, std::string(kTooManyWaiting));
      refusal->set(http::field::retry_after, "1");
      drain = kBusyDrainMax;
    } else if (!parser.is_done()) {
      // A body follows: only a route that takes one reads it, no more of it
      // than the route takes, its room counted before it is read.
      const auto& head = parser.get();
      auto match = match_route(head.method_string(), split_target(head.target()).first);
      const std::size_t limit = body_limit(match);
      const auto length = parser.content_length();
      const std::size_t expected = length ? static_cast<std::size_t>(*length) : limit;
      if (match.kind != RouteMatch::Kind::Found) {
        refusal = route_table_answer(head, match);
      } else if (limit == 0 || expected > limit) {
        refusal = make_response(head, 413, kPlainText, std::string(limit == 0 ? kNoBody : kTooLarge));
      } else if (!slot->hold(read_buffer_peak(buffer) + expected)) {
        if (const std::string address = address_key(ip);
            core->state->refusals.first("unproven bytes", address, core->state->clock->now())) {
          log()->info("requests refused: the server holds all it may for unproven connections ip={}",
                      lw::printable(address));
        }
        refusal = make_response(head, 503, kPlainText, std::string(kBusy));
        drain = kBusyDrainMax;
      } else {
        // The body goes into one string of exactly the size counted; a body
        // sent in chunks would otherwise grow it by doubling, past it.
        parser.get().body().reserve(expected);
        parser.body_limit(limit);
        stream.expires_at(started + t.http_request + time_for(expected, t.http_body_rate));
        auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (bec == http::error::body_limit) {
          refusal = make_response(parser.get(), 413, kPlainText, std::string(kTooLarge));
        } else if (bec) {
          break;
        }
      }
    }
    if (refusal) {
      refusal->keep_alive(false);
      bool head_only = parser.get().method() == http::verb::head;
      auto send = answer_and_close(stream, std::move(*refusal), head_only, drain);
      co_await std::move(send);
      break;
    }
    auto req = parser.release();
    if (core->on_request_read) core->on_request_read();
    auto [path, query] = split_target(req.target());
    auto match = match_route(req.method_string(), path);
    bool head = req.method() == http::verb::head;

    Response res;
    // Refused by the admin workers: the server is stopping, and the
    // connection ends here, on its own loop.
    bool unanswered = false;
    if (match.kind != RouteMatch::Kind::Found) {
      res = route_table_answer(req, match);
    } else {
      switch (match.route) {
        case Route::ViewerPage:
          res = make_response(req, 200, "text/html; charset=utf-8", std::string(viewer_page_html()));
          break;
        case Route::AdminPage:
          res = make_response(req, 200, "text/html; charset=utf-8", std::string(admin_page_html()));
          break;
        case Route::Favicon:
          res = make_response(req, 200, "image/png", std::string(favicon_png()));
          break;
        case Route::PageScript:
          if (const PageFile* file = page_script(match.param)) {
            res = make_response(req, 200, page_script_type(*file), std::string(file->bytes));
          }
          break;
        case Route::Healthz:
          res = make_response(req, 200, "text/plain; charset=utf-8", "ok");
          break;
        case Route::WsHost:
        case Route::WsViewer: {
          HandshakeHeaders h;
          h.method = req.method_string();
          h.connection = first_header(req, "Connection");
          h.upgrade = first_header(req, "Upgrade");
          h.version = first_header(req, "Sec-WebSocket-Version");
          h.has_key = req.count("Sec-WebSocket-Key") > 0;
          h.can_upgrade = req.version() >= 11;
          if (auto refusal = check_websocket_handshake(h)) {
            // For HEAD only the headers go out, as for every other answer:
            // a body after them would be read as the next answer.
            res = make_response(req, refusal->status, "text/plain; charset=utf-8", std::move(refusal->body));
            break;
          }
          auto role = match.route == Route::WsHost ? WsRole::Host : WsRole::Viewer;
          // The websocket gets a task of its own, so this task's HTTP buffers
          // are freed; it stays among the unproven until it proves itself.
          slot->hold(0);
          net::co_spawn(stream.get_executor(),
                        run_websocket(conn, std::move(req), role, core->state, core->timeouts, core->limits,
                                      std::move(ip), std::move(*slot)),
                        log_task_end);
          co_return;
        }
        default: {
          AdminRequest a;
          a.authorization = first_header(req, "Authorization");
          a.query = parse_query(query);
          a.param = match.param;
          a.content_type = first_header(req, "Content-Type");
          a.body = std::move(req.body());
          auto admin = answer_admin(core, match.route, std::move(a));
          auto answer = co_await std::move(admin);
          if (!answer) {
            unanswered = true;
            break;
          }
          res = make_response(req, answer->status, answer->content_type, std::move(answer->body));
          break;
        }
      }
    }
    if (unanswered) break;
    // The answer must be taken in a time fit for its size too. For HEAD, the
    // GET answer's headers without its body.
    stream.expires_after(t.http_request + time_for(res.body().size(), t.http_body_rate));
    auto write = write_answer(stream, res, head);
    auto wec = co_await std::move(write);
    if (wec) break;
    if (!res.keep_alive()) break;
    // Between requests the connection holds nothing.
    if (buffer.size() == 0) buffer.shrink_to_fit();
    slot->hold(buffer.capacity());
  }
  if (conn->http) conn->http->socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// The answer to a connection refused as it comes in: fixed, short, and said
// at once, as it may serve a flood.
const std::string& refused_at_once_answer() {
  static const std::string answer = [] {
    constexpr std::string_view body = kTooManyWaiting;
    return "HTTP/1.1 503 Service Unavailable\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(body.size()) +
           "\r\n"
           "Retry-After: 1\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "Connection: close\r\n\r\n" +
           std::string(body);
  }();
  return answer;
}

// Says 503 to a connection that is refused before it is served, without
// waiting on it: what it sent so far is read off (a close over unread bytes
// is a reset, which could reach the client before the answer), the answer
// goes out if the socket takes it at once (a new socket's buffer does), and
// the socket is closed.
void refuse_at_once(tcp::socket& socket) {
  beast::error_code ec;
  socket.non_blocking(true, ec);
  std::array<char, 4096> sink;
  for (std::size_t drained = 0; !ec && drained < kReadBufferMax;) drained += socket.read_some(net::buffer(sink), ec);
  ec = {};
  socket.write_some(net::buffer(refused_at_once_answer()), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

bool transient_accept_error(const beast::error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::connection_reset ||
         ec == net::error::connection_refused;
}

// Each accepted connection lives on the executor `pick` gives it.
awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<ServerCore> core,
                            std::function<net::any_io_executor()> pick) {
  auto ex = co_await net::this_coro::executor;
  for (;;) {
    tcp::socket socket(pick());
    auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
    if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      if (transient_accept_error(ec)) continue;
      log()->error("accept error: {}", ec.message());
      net::steady_timer pause(ex, std::chrono::seconds(1));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto sex = socket.get_executor();
    std::string peer_ip = address_text(socket.remote_endpoint(ec).address());
    auto conn = std::make_shared<Connection>(std::move(socket), *core->tracker);
    conn->track(conn);
    // Admitted here, in the order the connections came.
    FullNetwork full;
    auto slot = core->gate->admit(
        peer_ip,
        [loop = conn->loop(), weak = std::weak_ptr<Connection>(conn)] { Connection::close_from_anywhere(loop, weak); },
        &full);
    if (!slot) {
      // This address (or its /56 or /48) already keeps as many unproven
      // connections as it may. Nothing else uses the socket yet, so it is
      // answered and closed from here.
      if (core->state->refusals.first("unproven connections", full.key, core->state->clock->now())) {
        log()->info("connections refused: {} keeps {} unproven connections, its most", lw::printable(full.key),
                    full.most);
      }
      refuse_at_once(conn->http->socket());
      continue;
    }
    net::co_spawn(sex, serve_connection(std::move(conn), std::move(slot), std::move(peer_ip), core), log_task_end);
  }
}

Result<tcp::endpoint> parse_listen(const std::string& listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return fail("the listen address '" + listen + "' has no port (expected ADDR:PORT)");
  std::string host = listen.substr(0, colon);
  std::string port_text = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (ec) return fail("the listen address '" + listen + "' is not an IP address and port");
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos || std::stoul(port_text) > 65535) {
    return fail("the listen address '" + listen + "' has no valid port");
  }
  return tcp::endpoint(addr, static_cast<unsigned short>(std::stoul(port_text)));
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

// One connection loop. A viewer's websocket that moved to another loop stays
// registered with the loop it came from (its library's timer and service), so
// no loop may go while any connection lives: the stop ends them all first, and
// whatever queued work is left on any loop is destroyed before any loop is.
class Loop final : public net::io_context {
 public:
  Loop() : net::io_context(1) {}
  // Destroys every handler still queued here, and with them what they own.
  void drop_work() { shutdown(); }
};

// One single-threaded io_context per thread; every connection lives on one of
// them, chosen in turn, so all of a connection's work runs on one thread (its
// strand) without locks or hand-offs, and a busy server uses every core. A
// viewer's websocket moves to its host's loop once it names the host, so a
// relayed message crosses no thread (one pool with strands, measured, woke a
// second thread for each event and was slower still).
class Server final : public RunningServer {
 public:
  explicit Server(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      contexts_.push_back(std::make_unique<Loop>());
      guards_.emplace_back(contexts_.back()->get_executor());
    }
    acceptor_.emplace(*contexts_.front());
  }

  ~Server() override { stop(); }

  Result<void> start(const ServerOptions& options) {
    LW_TRY_ASSIGN(auto endpoint, parse_listen(options.listen));
    beast::error_code ec;
    acceptor_->open(endpoint.protocol(), ec);
    if (!ec) acceptor_->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_->bind(endpoint, ec);
    if (!ec) acceptor_->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("cannot listen on " + options.listen + ": " + os_error(ec));
    auto local = acceptor_->local_endpoint(ec);
    if (ec) return fail("cannot read the listening address: " + os_error(ec));
    address_ = endpoint_text(local);
    port_ = local.port();

    auto env = options.env ? *options.env : StateEnv::from_process();
    LW_TRY_ASSIGN(state_, load_rendezvous_state(options.data_dir, env, *options.clock));
    data_dir_ = options.data_dir;

    log()->info("Lanternwick server listening on http://{}", address_);
    // The token itself never goes to the log: say where to find it.
    log()->info("Admin panel: http://{}/admin  (token {})", address_, state_->admin_token_source);

    state_->registrations = RegistrationWindows(options.registrations);
    gate_.emplace(options.unproven);
    stop_grace_ = options.timeouts.stop_grace;
    auto core = std::make_shared<ServerCore>(
        ServerCore{state_, options.timeouts, options.limits, &tracker_, &*gate_, &admin_, options.on_request_read,
                   options.tunnel_runs});
    auto pick = [this]() -> net::any_io_executor {
      return contexts_[next_context_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->get_executor();
    };
    net::co_spawn(acceptor_->get_executor(), accept_loop(*acceptor_, core, pick), log_task_end);
    for (auto& ctx : contexts_) threads_.emplace_back([c = ctx.get()] { c->run(); });
    started_ = true;
    return {};
  }

  std::uint16_t port() const override { return port_; }
  std::string address() const override { return address_; }
  const std::filesystem::path& data_dir() const override { return data_dir_; }
  const std::string& admin_token() const override { return state_->admin_token; }
  RendezvousState& state() override { return *state_; }
  Held held() const override {
    Held h;
    h.connections = tracker_.size();
    if (gate_) {
      h.unproven = gate_->connections();
      h.unproven_bytes = gate_->used();
    }
    return h;
  }

  void stop() override {
    std::call_once(stop_once_, [this] {
      if (started_) {
        net::post(acceptor_->get_executor(), [this] {
          beast::error_code ec;
          acceptor_->close(ec);
        });
        // Closing every socket lets each connection's tasks end on their own,
        // on their loops' threads while the grace lasts.
        tracker_.close_all();
        guards_.clear();
        tracker_.wait_empty(stop_grace_);
        for (auto& ctx : contexts_) ctx->stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
      }
      // Admin work already taken finishes and hands its answers back to the
      // loops; what a connection offers later is refused, on its loop.
      admin_.close();
      // Registrations that wait for their save of hosts.json hear of it on
      // their loops, and later ones at once, while the loops are still there.
      if (state_ && state_->known) state_->known->close_waits();
      if (started_) finish_connections();
      guards_.clear();
      acceptor_.reset();
      for (auto& ctx : contexts_) ctx->drop_work();
      contexts_.clear();
      // No connection and no admin request is left to use the files.
      if (state_) close_data_folder(*state_);
      {
        std::lock_guard lock(stopped_mu_);
        stopped_ = true;
      }
      stopped_cv_.notify_all();
    });
  }

  // Runs what is ready on every loop, from this thread now that theirs have
  // ended, until every connection has gone: their sockets are closed, so each
  // wait of theirs ends at once, and each ends on its own loop as it would have
  // in the grace. Stops when nothing more is ready.
  void finish_connections() {
    for (std::size_t ran = 1; ran > 0 && tracker_.size() > 0;) {
      ran = 0;
      for (auto& ctx : contexts_) {
        ctx->restart();
        ran += ctx->poll();
      }
    }
    if (auto left = tracker_.size()) log()->error("{} connections did not end at the stop", left);
  }

  void wait() override {
    std::unique_lock lock(stopped_mu_);
    stopped_cv_.wait(lock, [&] { return stopped_; });
  }

 private:
  ConnectionTracker tracker_;
  std::optional<UnprovenGate> gate_;
  std::chrono::milliseconds stop_grace_{};
  std::vector<std::unique_ptr<Loop>> contexts_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
  std::atomic<std::size_t> next_context_{0};
  std::optional<tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  AdminWorkers admin_{2};
  bool started_ = false;
  std::shared_ptr<RendezvousState> state_;
  std::filesystem::path data_dir_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::once_flag stop_once_;
  std::mutex stopped_mu_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
};

}  // namespace

Result<std::unique_ptr<RunningServer>> start_server(ServerOptions options) {
  if (!options.env) apply_environment(options);
  std::size_t threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  auto server = std::make_unique<Server>(threads);
  LW_TRY(server->start(options));
  return std::unique_ptr<RunningServer>(std::move(server));
}

Result<void> check_listen_address(const std::string& listen) {
  LW_TRY(parse_listen(listen));
  return ok();
}

}  // namespace lw::server
