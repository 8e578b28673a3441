// A websocket client for ws:// and wss:// addresses. For wss:// the server is
// verified: its chain against the system's CA paths (plus any extra CA given),
// and its name against the address's host; SNI is sent for host names.
//
// One read and one send may be in flight at the same time; the caller's
// coroutines must share one strand. Beast stays inside ws_client.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.h"

namespace lw::host {

// The parts of a ws:// or wss:// address.
struct WsAddress {
  bool tls = false;
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // "80"/"443" when the address names none
  std::string target;  // path and query, at least "/"
};

// Refuses anything but ws:// and wss:// with a host.
Result<WsAddress> parse_ws_address(std::string_view url);

struct WsConnectOptions {
  // Limit for TCP connect, TLS handshake and websocket handshake together.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(15);
  // PEM certificates trusted in addition to the system's CA paths (tests, private CAs).
  std::string extra_ca_pem;
};

// What one read gives back.
struct WsMessage {
  enum class Kind {
    Text,    // a text message; `data` holds it
    Binary,  // a binary message; `data` holds it
    Close,   // the peer sent a close frame
    End,     // the stream ended without a close frame
    Error,   // a read error; `data` holds its text
  };
  Kind kind = Kind::End;
  std::string data;
};

class WsClient {
 public:
  virtual ~WsClient() = default;

  // Sends one text or binary message.
  virtual boost::asio::awaitable<Result<void>> send(WsMessage::Kind kind, std::string_view bytes) = 0;

  // The next message; after Close, End or Error the connection is finished.
  virtual boost::asio::awaitable<WsMessage> read() = 0;

  // Sends a close frame (the outcome is ignored) and shuts the connection down.
  virtual boost::asio::awaitable<void> close() = 0;

  // Drops the connection at once; pending operations complete with errors.
  virtual void abort() = 0;
};

// Opens a connection to a ws:// or wss:// address. The error is the plain text
// of what failed ("Connection refused", "certificate verify failed", …).
boost::asio::awaitable<Result<std::shared_ptr<WsClient>>> ws_connect(std::string url,
                                                                    WsConnectOptions options = {});

// What a server that declined the connection as busy (503) is said as.
inline constexpr std::string_view kServerBusy = "the server is busy";
// The longest wait a server's Retry-After may ask for: its limits are all
// counted per minute.
inline constexpr std::chrono::seconds kLongestRetryAfter{60};

struct WsConnectAttempt {
  Result<std::shared_ptr<WsClient>> client = fail("not connected");
  // The server declined as busy (the error is kServerBusy) and said when it
  // would take the connection (its Retry-After, at most kLongestRetryAfter;
  // none when it did not say).
  bool busy = false;
  std::optional<std::chrono::seconds> retry_after;
};

// ws_connect, and also what a busy server said of when to come back.
boost::asio::awaitable<WsConnectAttempt> ws_connect_attempt(std::string url, WsConnectOptions options = {});

}  // namespace lw::host
