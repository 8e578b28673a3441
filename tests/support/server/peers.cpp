#include "support/server/peers.h"

#include <stdexcept>

namespace lw::test {

std::string test_device_key(char fill) { return std::string(64, fill); }

std::string register_message(const std::string& id, const std::string& key, const std::string& name) {
  nlohmann::ordered_json j{{"t", "register"}};
  j["id"] = id.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(id);
  j["key"] = key;
  j["name"] = name;
  j["os"] = "Linux";
  j["version"] = "0.1.0";
  return j.dump();
}

nlohmann::json as_json(const WsMessage& m) {
  if (!m.is_text()) return nullptr;
  auto j = nlohmann::json::parse(m.data, nullptr, false);
  return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

TestHost TestHost::connect(std::uint16_t port, const std::string& id, const std::string& key) {
  auto ws = WsClient::connect(port, "/ws/host");
  if (!ws) throw std::runtime_error(ws.error());
  TestHost h{std::move(*ws), {}};
  h.ws->send_text(register_message(id, key));
  auto reply = h.next();
  if (!reply.is_object() || reply.value("t", "") != "registered") {
    throw std::runtime_error("host not registered: " + reply.dump());
  }
  h.id = reply["id"];
  h.direct_token = reply.value("direct_token", "");
  return h;
}

nlohmann::json TestHost::next(std::chrono::milliseconds timeout) { return as_json(ws->recv(timeout)); }

TestViewer TestViewer::connect(std::uint16_t port, const std::string& id) {
  auto ws = WsClient::connect(port, "/ws/viewer");
  if (!ws) throw std::runtime_error(ws.error());
  TestViewer v{std::move(*ws)};
  nlohmann::json j{{"t", "connect"}, {"id", id}};
  v.ws->send_text(j.dump());
  return v;
}

nlohmann::json TestViewer::next(std::chrono::milliseconds timeout) { return as_json(ws->recv(timeout)); }

}  // namespace lw::test
