#include "support/server/http_client.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/wait_for.h"

namespace lw::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {
bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return v;
  }
  return {};
}

bool HttpReply::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return true;
  }
  return false;
}

namespace {

HttpReply to_reply(http::response<http::string_body> res) {
  HttpReply out;
  out.status = res.result_int();
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  return out;
}

// Sends `request` on a fresh connection and reads one reply per entry of
// `head_replies` (true for the reply to a HEAD request). The reading starts
// with the sending: a server may answer before it has read the whole body
// (a body over its limit), and its answer is still read. Everything has
// kPatience: a server that does not answer fails the test rather than
// holding it. Throws on a failure.
template <class Request>
std::vector<HttpReply> exchange(std::uint16_t port, const Request& request, const std::vector<bool>& head_replies) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  beast::flat_buffer buffer;
  std::vector<HttpReply> replies;
  std::optional<http::response_parser<http::string_body>> parser;
  beast::error_code failed;
  std::function<void()> read_next = [&] {
    if (replies.size() == head_replies.size()) {
      beast::error_code ignored;
      socket.close(ignored);  // what of the request is still unsent is not needed
      return;
    }
    parser.emplace();
    parser->body_limit(64u << 20);
    parser->skip(head_replies[replies.size()]);
    http::async_read(socket, buffer, *parser, [&](beast::error_code ec, std::size_t) {
      if (ec) {
        failed = ec;
        return;
      }
      replies.push_back(to_reply(parser->release()));
      read_next();
    });
  };
  socket.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) {
      failed = ec;
      return;
    }
    request(socket, [](beast::error_code, std::size_t) {});  // a write cut short shows in the reading
    read_next();
  });
  ioc.run_for(kPatience);
  if (!ioc.stopped()) {
    beast::error_code ignored;
    socket.close(ignored);
    ioc.run();
    throw std::runtime_error("no answer from 127.0.0.1:" + std::to_string(port) + " within " +
                             std::to_string(kPatience.count()) + " s");
  }
  if (replies.size() < head_replies.size()) throw boost::system::system_error(failed);
  return replies;
}

}  // namespace

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const HttpHeaders& headers, const std::string& body) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.insert(k, v);
  if (!body.empty() || method == "POST") {
    req.body() = body;
    req.prepare_payload();
  }
  auto send = [&req](tcp::socket& socket, auto done) { http::async_write(socket, req, done); };
  return exchange(port, send, {method == "HEAD"}).front();
}

HttpReply http_raw(std::uint16_t port, const std::string& raw, bool head_reply) {
  return http_raw_replies(port, raw, {head_reply}).front();
}

std::vector<HttpReply> http_raw_replies(std::uint16_t port, const std::string& raw, const std::vector<bool>& head_replies) {
  auto send = [&raw](tcp::socket& socket, auto done) { net::async_write(socket, net::buffer(raw), done); };
  return exchange(port, send, head_replies);
}

struct RawConnection::Impl {
  net::io_context ioc;
  tcp::socket socket{ioc};
};

RawConnection::RawConnection(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
}

RawConnection::~RawConnection() = default;

bool RawConnection::send(std::string_view bytes) {
  beast::error_code ec;
  net::write(impl_->socket, net::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

bool RawConnection::ended_within(std::chrono::milliseconds timeout) {
  auto& s = impl_->socket;
  bool ended = false;
  char sink[4096];
  std::function<void()> read_more = [&] {
    s.async_read_some(net::buffer(sink), [&](beast::error_code ec, std::size_t) {
      if (ec) {
        ended = ec != net::error::operation_aborted;
        return;
      }
      read_more();
    });
  };
  read_more();
  impl_->ioc.restart();
  impl_->ioc.run_for(timeout);
  if (!ended) {
    beast::error_code ignored;
    s.cancel(ignored);
    impl_->ioc.restart();
    impl_->ioc.run();
  }
  return ended;
}

void RawConnection::close() {
  beast::error_code ignored;
  impl_->socket.close(ignored);
}

}  // namespace lw::test
