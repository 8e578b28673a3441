// A websocket client for tests: connects to a server on 127.0.0.1, sends text
// and binary messages and receives with a time-out. It runs its own I/O thread,
// so the test thread never blocks on the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "support/wait_for.h"

namespace lw::test {

struct WsMessage {
  enum class Kind { Text, Binary, Closed, Timeout };
  Kind kind = Kind::Timeout;
  std::string data;
  bool is_text() const { return kind == Kind::Text; }
  bool is_binary() const { return kind == Kind::Binary; }
  bool is_closed() const { return kind == Kind::Closed; }
  bool timed_out() const { return kind == Kind::Timeout; }
};

class WsClient {
 public:
  // Connects and completes the handshake on `path` ("/ws/host", "/ws/viewer");
  // a failure when the server has not answered within kPatience.
  static lw::Result<std::unique_ptr<WsClient>> connect(std::uint16_t port, const std::string& path,
                                                       std::vector<std::pair<std::string, std::string>> headers = {});
  // The same to a server at `to` (an IPv4 or IPv6 address), from the local
  // address `from` (a network namespace's own addresses, in tests that make one).
  static lw::Result<std::unique_ptr<WsClient>> connect_from(
      const std::string& from, const std::string& to, std::uint16_t port, const std::string& path,
      std::vector<std::pair<std::string, std::string>> headers = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send_text(std::string text);
  void send_binary(std::string bytes);
  // Stops reading after the message being read now (a peer that never
  // reads); resume_reading() goes on, delivering what waited meanwhile.
  void pause_reading();
  void resume_reading();
  // Waits until everything sent so far has been written to the socket; false on a time-out.
  bool wait_sent(std::chrono::milliseconds timeout = kPatience);

  // Starts the closing handshake (no code, no reason).
  void close();
  // Cuts the connection without a closing handshake.
  void drop();

  // The next message; Closed once the connection has ended (close frame
  // received or socket gone), Timeout when nothing came in time.
  WsMessage recv(std::chrono::milliseconds timeout = kPatience);
  // The next text message, skipping nothing; empty string plus a failed
  // expectation are the caller's business.
  std::string recv_text(std::chrono::milliseconds timeout = kPatience);
  // Whether a close frame with an empty payload was received.
  bool got_bare_close() const;
  // Pings received so far.
  int pings() const;

  struct Impl;

 private:
  explicit WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  static lw::Result<std::unique_ptr<WsClient>> open(const std::string& from, const std::string& to,
                                                    std::uint16_t port, const std::string& path,
                                                    std::vector<std::pair<std::string, std::string>> headers);
  std::shared_ptr<Impl> impl_;
};

}  // namespace lw::test
