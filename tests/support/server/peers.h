// Host and viewer peers for tests: a websocket client that speaks just enough
// of the protocol to register, connect and pass messages through a server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/server/ws_client.h"
#include "support/wait_for.h"

namespace lw::test {

// A device key long enough for registration (64 hex digits).
std::string test_device_key(char fill = 'a');

// The register message for `id` (empty: ask for a new id).
std::string register_message(const std::string& id, const std::string& key = test_device_key(),
                             const std::string& name = "Test PC");

// Connects to "/ws/host" and registers; the registered id is in `id`. Throws
// when the server does not answer registered.
struct TestHost {
  std::unique_ptr<WsClient> ws;
  std::string id;
  // What the server gave this connection for its direct channels ("" for none).
  std::string direct_token = {};
  static TestHost connect(std::uint16_t port, const std::string& id = "", const std::string& key = test_device_key());
  // The next text message as JSON; null JSON on a time-out, close or binary.
  nlohmann::json next(std::chrono::milliseconds timeout = kPatience);
};

// Connects to "/ws/viewer" and sends connect{id}.
struct TestViewer {
  std::unique_ptr<WsClient> ws;
  static TestViewer connect(std::uint16_t port, const std::string& id);
  nlohmann::json next(std::chrono::milliseconds timeout = kPatience);
};

// Parses a text message; null JSON when it is not one.
nlohmann::json as_json(const WsMessage& m);

}  // namespace lw::test
