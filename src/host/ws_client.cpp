// The websocket client on Boost.Beast; the only Beast code of the host agent.
#include "host/ws_client.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace lw::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Text of a failure for the status line: "Connection refused", "certificate verify failed", …
std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    // OpenSSL's reason without the library's decoration in parentheses.
    std::string text = ec.message();
    if (auto paren = text.find(" ("); paren != std::string::npos) text.resize(paren);
    return text;
  }
  return ec.message();
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == ssl::error::stream_truncated;
}

template <class Ws>
class Client final : public WsClient {
 public:
  template <class... Args>
  explicit Client(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  Ws& ws() { return ws_; }

  asio::awaitable<Result<void>> send(WsMessage::Kind kind, std::string_view bytes) override {
    ws_.text(kind == WsMessage::Kind::Text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), kUse);
    (void)n;
    if (ec) co_return fail(error_text(ec));
    co_return lw::ok();
  }

  asio::awaitable<WsMessage> read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kUse);
    (void)n;
    if (ec == websocket::error::closed) co_return WsMessage{WsMessage::Kind::Close, {}};
    if (is_end_of_stream(ec)) co_return WsMessage{WsMessage::Kind::End, {}};
    if (ec) co_return WsMessage{WsMessage::Kind::Error, error_text(ec)};
    WsMessage msg;
    msg.kind = ws_.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
    msg.data = beast::buffers_to_string(buffer.data());
    co_return msg;
  }

  asio::awaitable<void> close() override {
    if (ws_.is_open()) {
      auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kUse);
      (void)ec;
    }
    abort();
  }

  void abort() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  std::shared_ptr<ssl::context> tls_;  // must outlive the stream that uses it
  Ws ws_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

Result<std::shared_ptr<ssl::context>> make_tls_context(const WsConnectOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return fail("cannot load the system's certificate authorities: " + error_text(ec));
  if (!options.extra_ca_pem.empty()) {
    ctx->add_certificate_authority(asio::buffer(options.extra_ca_pem), ec);
    if (ec) return fail("cannot read the extra certificate authority: " + error_text(ec));
  }
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return fail(error_text(ec));
  return ctx;
}

// Connects the TCP stream to the first address of `host` that answers.
asio::awaitable<boost::system::error_code> connect_tcp(beast::tcp_stream& stream, const WsAddress& address) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(address.host, address.port, kUse);
  if (rec) co_return rec;
  auto [cec, ep] = co_await stream.async_connect(endpoints, kUse);
  (void)ep;
  if (cec) co_return cec;
  // A masked message leaves in write-buffer-sized pieces; with Nagle's algorithm
  // the tail of every screen frame would wait for the server's delayed ACK.
  boost::system::error_code nec;
  stream.socket().set_option(tcp::no_delay(true), nec);
  co_return boost::system::error_code{};
}

// The websocket handshake's Host header: brackets around IPv6 literals, the port
// only when it is not the scheme's default.
std::string host_header(const WsAddress& a) {
  std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  bool default_port = (a.tls && a.port == "443") || (!a.tls && a.port == "80");
  return default_port ? host : host + ":" + a.port;
}

template <class Ws>
void use_client_settings(Ws& ws, std::chrono::steady_clock::duration limit) {
  // A frame goes out as one websocket frame masked in 64 KiB strides: a few large
  // writes, not one 4 KiB fragment per system call on each side.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(64 * 1024);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = limit;                      // also bounds the close handshake
  t.idle_timeout = websocket::stream_base::none();  // liveness is the session's keep-alive
  t.keep_alive_pings = false;
  ws.set_option(t);
}

WsConnectAttempt failed(std::string text) {
  WsConnectAttempt out;
  out.client = fail(std::move(text));
  return out;
}

// A Retry-After of whole seconds, at most kLongestRetryAfter; none for
// anything else (an HTTP date is not worth a clock here).
std::optional<std::chrono::seconds> retry_after_secs(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t secs = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
  (void)end;
  if (ec == std::errc::result_out_of_range) return kLongestRetryAfter;
  return std::min(std::chrono::seconds(secs), kLongestRetryAfter);
}

// The websocket handshake on a connected stream. A server that declines it as
// busy says so, and maybe when to come back.
template <class Ws>
asio::awaitable<WsConnectAttempt> websocket_handshake(std::shared_ptr<Client<Ws>> client, const WsAddress& address,
                                                      const WsConnectOptions& options) {
  use_client_settings(client->ws(), options.timeout);
  websocket::response_type answer;
  auto [ec] = co_await client->ws().async_handshake(answer, host_header(address), address.target, kUse);
  if (ec == websocket::error::upgrade_declined && answer.result() == beast::http::status::service_unavailable) {
    WsConnectAttempt busy = failed(std::string(kServerBusy));
    busy.busy = true;
    if (auto it = answer.find(beast::http::field::retry_after); it != answer.end()) {
      busy.retry_after = retry_after_secs(std::string_view(it->value().data(), it->value().size()));
    }
    co_return busy;
  }
  if (ec) co_return failed(error_text(ec));
  WsConnectAttempt out;
  out.client = std::shared_ptr<WsClient>(client);
  co_return out;
}

// Runs the connect sequence with the deadline armed on the TCP stream; resolve is
// bounded separately by the caller's timer.
asio::awaitable<WsConnectAttempt> connect_plain(const WsAddress& address, const WsConnectOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  auto client = std::make_shared<Client<PlainWs>>(nullptr, ex);
  auto& tcp_stream = beast::get_lowest_layer(client->ws());
  tcp_stream.expires_after(options.timeout);
  if (auto ec = co_await connect_tcp(tcp_stream, address)) co_return failed(error_text(ec));
  tcp_stream.expires_never();
  co_return co_await websocket_handshake(client, address, options);
}

asio::awaitable<WsConnectAttempt> connect_tls(const WsAddress& address, const WsConnectOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  auto made = make_tls_context(options);
  if (!made) co_return failed(made.error());
  auto ctx = std::move(made).value();
  auto client = std::make_shared<Client<TlsWs>>(ctx, ex, *ctx);
  auto& tls_stream = client->ws().next_layer();
  // Name checks: SNI for host names (never for IP literals), and the certificate
  // must name the host (or carry the IP address).
  if (!is_ip_literal(address.host)) {
    if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), address.host.c_str()))
      co_return failed("cannot set the TLS server name");
  }
  tls_stream.set_verify_callback(ssl::host_name_verification(address.host));

  auto& tcp_stream = beast::get_lowest_layer(client->ws());
  tcp_stream.expires_after(options.timeout);
  if (auto ec = co_await connect_tcp(tcp_stream, address)) co_return failed(error_text(ec));
  auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kUse);
  if (hec) co_return failed(error_text(hec));
  tcp_stream.expires_never();
  co_return co_await websocket_handshake(client, address, options);
}

}  // namespace

Result<WsAddress> parse_ws_address(std::string_view url) {
  WsAddress a;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    a.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return fail("the address must begin with ws:// or wss://");
  }
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("the address has an unclosed '['");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("the address has text after its IPv6 host");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("the address names no host");
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
      return fail("the address has an invalid port");
  }
  a.host = std::string(host);
  a.port = port.empty() ? (a.tls ? "443" : "80") : std::string(port);
  a.target = target.empty() ? "/" : (target[0] == '?' ? "/" + std::string(target) : std::string(target));
  return a;
}

asio::awaitable<Result<std::shared_ptr<WsClient>>> ws_connect(std::string url, WsConnectOptions options) {
  auto attempt = co_await ws_connect_attempt(std::move(url), std::move(options));
  co_return std::move(attempt.client);
}

asio::awaitable<WsConnectAttempt> ws_connect_attempt(std::string url, WsConnectOptions options) {
  auto address = parse_ws_address(url);
  if (!address) co_return failed(address.error());
  auto ex = co_await asio::this_coro::executor;

  // One deadline for everything, resolve included: a lost race leaves the other
  // side running, so the connect sequence is awaited in its own coroutine that
  // the deadline can only abandon, never corrupt.
  auto state = std::make_shared<std::optional<WsConnectAttempt>>();
  auto timer = std::make_shared<asio::steady_timer>(ex);
  timer->expires_after(options.timeout);
  asio::co_spawn(
      ex,
      [state, timer, a = *address, options]() -> asio::awaitable<void> {
        // (No co_await inside ?: here: GCC 12 miscompiles that.)
        WsConnectAttempt result;
        if (a.tls) {
          result = co_await connect_tls(a, options);
        } else {
          result = co_await connect_plain(a, options);
        }
        if (!state->has_value()) {
          *state = std::move(result);
          timer->cancel();
        } else if (result.client) {
          result.client.value()->abort();  // finished after the deadline: nobody wants it
        }
      },
      asio::detached);
  if (!state->has_value()) {
    auto [ec] = co_await timer->async_wait(kUse);
    if (!state->has_value() && ec == asio::error::operation_aborted) {
      // Cancelled by the caller (the agent is stopping), which is no time-out;
      // a connection that still opens is dropped.
      state->emplace(failed("cancelled"));
      throw boost::system::system_error(ec);
    }
  }
  if (!state->has_value()) *state = failed("timed out");
  co_return std::move(**state);
}

}  // namespace lw::host
