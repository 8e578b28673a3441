// A blocking HTTP/1.1 client for tests against a server on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw::test {

struct HttpReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header (case-insensitive name); empty when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection. Throws on a connection failure.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const HttpHeaders& headers = {}, const std::string& body = {});

// Sends `raw` bytes as they are and reads one HTTP reply (for malformed requests).
HttpReply http_raw(std::uint16_t port, const std::string& raw, bool head_reply = false);

// Sends `raw` (several requests in a row) and reads one reply per entry of
// `head_replies`, each true for the reply to a HEAD request.
std::vector<HttpReply> http_raw_replies(std::uint16_t port, const std::string& raw, const std::vector<bool>& head_replies);

// A plain TCP connection to a server on 127.0.0.1, for requests that arrive
// bit by bit or not at all.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);  // throws when it cannot connect
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the connection is gone.
  bool send(std::string_view bytes);
  // Whether the server ends the connection within `timeout`; whatever it
  // answers before that is read and dropped.
  bool ended_within(std::chrono::milliseconds timeout);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lw::test
