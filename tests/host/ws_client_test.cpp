#include "host/ws_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>

#include "host/host_url.h"

namespace lw::host {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(HostSocketUrl, TurnsTheServerAddressIntoTheHostEndpoint) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:21118", "ws://127.0.0.1:21118/ws/host"},
      {"  https://example.org//  ", "wss://example.org/ws/host"},
      {"wss://example.org/ws/host", "wss://example.org/ws/host"},
      {"ws://10.0.0.1:8080/", "ws://10.0.0.1:8080/ws/host"},
      {"10.0.0.1:21118", "ws://10.0.0.1:21118/ws/host"},
      {"HTTPS://example.org", "ws://HTTPS://example.org/ws/host"},
  };
  for (auto [server, url] : cases) EXPECT_EQ(host_socket_url(std::string_view(server)), url) << server;
}

TEST(WsAddress, SplitsHostPortAndTarget) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  } cases[] = {
      {"ws://127.0.0.1:21118/ws/host", false, "127.0.0.1", "21118", "/ws/host"},
      {"wss://example.org/ws/host", true, "example.org", "443", "/ws/host"},
      {"ws://example.org", false, "example.org", "80", "/"},
      {"ws://[::1]:9000/x?y=1#frag", false, "::1", "9000", "/x?y=1"},
  };
  for (const auto& c : cases) {
    auto a = parse_ws_address(c.url);
    ASSERT_TRUE(a) << c.url << ": " << a.error();
    EXPECT_EQ(a->tls, c.tls);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->target, c.target);
  }
  for (const char* bad : {"http://a/", "ws://", "ws://a:0/", "ws://a:99999/", "ws://[::1/", "ws://a:x/"})
    EXPECT_FALSE(parse_ws_address(bad)) << bad;
}

// Runs one connect attempt on a private runtime and returns its outcome.
Result<std::shared_ptr<WsClient>> connect(std::string url, WsConnectOptions options = {}) {
  asio::io_context io;
  std::optional<Result<std::shared_ptr<WsClient>>> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await ws_connect(url, options); }, asio::detached);
  io.run();
  return std::move(*out);
}

TEST(WsClient, RefusedConnectionSaysSo) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  acceptor.close();
  auto result = connect("ws://127.0.0.1:" + std::to_string(port) + "/ws/host");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Connection refused");
}

TEST(WsClient, SilentPeerTimesOut) {
  asio::io_context io;
  // Listening but never answering: the kernel completes the TCP connect, the handshake waits.
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  WsConnectOptions options;
  options.timeout = std::chrono::milliseconds(200);
  auto result = connect("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/", options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "timed out");
}

TEST(WsClient, CancelledAttemptIsNoTimeOut) {
  // A stopping agent cancels its attempt: that must not read as a failed connection.
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  asio::cancellation_signal cancel;
  std::optional<std::string> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        WsConnectOptions options;  // named: GCC 12 destroys a default argument's temporary twice here
        options.timeout = std::chrono::milliseconds(200);  // how long the abandoned attempt lingers
        auto result = co_await ws_connect(url, options);
        outcome = result ? "connected" : result.error();
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
        if (e) outcome = "cancelled";
      }));
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_EQ(outcome, "cancelled");
}

// A server that declines the connection as busy says when to come back, in
// whole seconds and within a minute; anything else is no hint, and a server
// that declines for another reason is not busy.
TEST(WsClient, ABusyServerSaysWhenToComeBack) {
  struct Case {
    const char* status_and_headers;
    bool busy;
    std::optional<std::chrono::seconds> retry_after;
  } cases[] = {
      {"503 Service Unavailable\r\nRetry-After: 7", true, std::chrono::seconds(7)},
      {"503 Service Unavailable\r\nRetry-After:  120 ", true, std::chrono::seconds(60)},
      {"503 Service Unavailable\r\nRetry-After: 99999999999999999999999", true, std::chrono::seconds(60)},
      {"503 Service Unavailable\r\nRetry-After: Wed, 21 Oct 2015 07:28:00 GMT", true, std::nullopt},
      {"503 Service Unavailable\r\nRetry-After: -3", true, std::nullopt},
      {"503 Service Unavailable", true, std::nullopt},
      {"404 Not Found\r\nRetry-After: 7", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_and_headers);
    asio::io_context server_io;
    tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread server([&] {
      boost::system::error_code ec;
      tcp::socket socket(server_io);
      acceptor.accept(socket, ec);
      if (ec) return;
      asio::streambuf request;
      asio::read_until(socket, request, "\r\n\r\n", ec);
      const std::string body = "busy";
      const std::string answer = std::string("HTTP/1.1 ") + c.status_and_headers +
                                 "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
      asio::write(socket, asio::buffer(answer), ec);
      socket.shutdown(tcp::socket::shutdown_send, ec);
    });
    asio::io_context io;
    std::optional<WsConnectAttempt> attempt;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          WsConnectOptions options;  // named: GCC 12 destroys a default argument's temporary twice here
          attempt = co_await ws_connect_attempt(
              "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws/host", options);
        },
        asio::detached);
    io.run();
    server.join();
    ASSERT_TRUE(attempt);
    ASSERT_FALSE(attempt->client);
    EXPECT_EQ(attempt->busy, c.busy);
    if (c.busy) {
      EXPECT_EQ(attempt->client.error(), kServerBusy);
    }
    EXPECT_EQ(attempt->retry_after, c.retry_after);
  }
}

// Ends a blocked accept (a client that never came): the thread waiting in it
// returns, and whoever joins it does not wait forever.
void stop_accepting(tcp::acceptor& acceptor) { ::shutdown(acceptor.native_handle(), SHUT_RDWR); }

// Whether this process's TCP socket bound to local `port` has Nagle's algorithm off.
std::optional<bool> no_delay_of_local_port(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
    if (ntohs(addr.sin_port) != port) continue;
    int on = 0;
    socklen_t on_len = sizeof on;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_len) != 0) return std::nullopt;
    return on != 0;
  }
  return std::nullopt;
}

TEST(WsClient, SendsWithoutNagleDelay) {
  // Screen frames leave in many small writes; none may wait for the peer's ACK.
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::optional<bool> no_delay;
  std::thread server([&] {
    tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) return;  // no client came
    asio::streambuf request;
    asio::read_until(socket, request, "\r\n\r\n", ec);  // the client is connected and waits
    no_delay = no_delay_of_local_port(socket.remote_endpoint(ec).port());
    socket.close(ec);
  });
  auto result = connect("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws/host");
  stop_accepting(acceptor);
  server.join();
  EXPECT_FALSE(result);  // nobody answered the upgrade
  ASSERT_TRUE(no_delay.has_value());
  EXPECT_TRUE(*no_delay);
}

// A throw-away self-signed certificate for 127.0.0.1.
struct SelfSigned {
  std::string cert_pem;
  std::string key_pem;
};

SelfSigned make_self_signed(const char* ip) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ip), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  std::string san = std::string("IP:") + ip;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, key, EVP_sha256());

  auto to_string = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return s;
  };
  SelfSigned out{to_string([&](BIO* b) { PEM_write_bio_X509(b, x); }),
                 to_string([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Accepts one TLS connection with the given certificate and completes the TLS
// handshake when the client accepts it; the websocket upgrade then gets a bare
// HTTP answer, which is enough to tell trust failures from success.
class TlsServer {
 public:
  explicit TlsServer(const SelfSigned& cert) : tls_(asio::ssl::context::tls_server) {
    tls_.use_certificate_chain(asio::buffer(cert.cert_pem));
    tls_.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    thread_ = std::thread([this] {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;  // no client came
      asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(asio::ssl::stream_base::server, ec);
      handshake_ok_ = !ec;
      if (!ec) {
        asio::streambuf request;
        asio::read_until(stream, request, "\r\n\r\n", ec);
        asio::write(stream, asio::buffer(std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")), ec);
        stream.shutdown(ec);
      }
    });
  }
  ~TlsServer() {
    stop_accepting(acceptor_);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool handshake_ok() const { return handshake_ok_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ssl::context tls_;
  std::thread thread_;
  bool handshake_ok_ = false;
};

TEST(WsClient, SelfSignedServerIsRefused) {
  SelfSigned cert = make_self_signed("127.0.0.1");
  std::optional<TlsServer> server(std::in_place, cert);
  auto result = connect("wss://127.0.0.1:" + std::to_string(server->port()) + "/ws/host");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "certificate verify failed");
  server.reset();
}

TEST(WsClient, TrustedCertificateMustNameTheHost) {
  SelfSigned cert = make_self_signed("127.0.0.2");  // trusted, but for another address
  WsConnectOptions options;
  options.extra_ca_pem = cert.cert_pem;
  {
    TlsServer server(cert);
    auto result = connect("wss://127.0.0.1:" + std::to_string(server.port()) + "/", options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "certificate verify failed");
  }
  // The same trust with the right name gets through TLS to the websocket upgrade.
  SelfSigned good = make_self_signed("127.0.0.1");
  options.extra_ca_pem = good.cert_pem;
  TlsServer server(good);
  auto result = connect("wss://127.0.0.1:" + std::to_string(server.port()) + "/", options);
  ASSERT_FALSE(result);  // the stub answers the upgrade with 404
  EXPECT_NE(result.error(), "certificate verify failed");
}

}  // namespace
}  // namespace lw::host
