#include "desktop/server_state.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "net/http_base_url.h"
#include "net/udp.h"

namespace lw::desktop {

std::string server_state_json(const ServerState& state) {
  nlohmann::ordered_json j;
  switch (state.kind) {
    case ServerState::Kind::Off:
      j["state"] = "off";
      break;
    case ServerState::Kind::Running:
      j["state"] = "running";
      j["lan_url"] = state.text;
      break;
    case ServerState::Kind::Failed:
      j["state"] = "failed";
      j["error"] = state.text;
      break;
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string local_lan_ip() {
  // Any public address selects the route; nothing is sent.
  auto ip = net::probe_local_ipv4(boost::asio::ip::make_address("8.8.8.8"));
  return ip ? ip->to_string() : "127.0.0.1";
}

ServerStarter default_server_starter(std::shared_ptr<const std::atomic<bool>> tunnel_runs) {
  return [tunnel_runs](std::uint16_t port, const std::filesystem::path& data) {
    server::ServerOptions options;
    options.listen = "0.0.0.0:" + std::to_string(port);
    options.data_dir = data;
    // A PC's own server serves its network, not the internet at large: two
    // loops are plenty, where `lanternwick server` takes one per core.
    options.threads = kEmbeddedServerThreads;
    options.tunnel_runs = tunnel_runs;
    return server::start_server(std::move(options));
  };
}

std::filesystem::path server_data_dir_for(const std::filesystem::path& config_path) {
  if (!config_path.has_parent_path()) return "server-data";
  return config_path.parent_path() / "server";
}

EmbeddedServer::EmbeddedServer(std::uint16_t port, std::filesystem::path data_dir, ServerStarter starter)
    : port_(port), data_dir_(std::move(data_dir)), starter_(std::move(starter)) {}

EmbeddedServer::~EmbeddedServer() { stop(); }

ServerState EmbeddedServer::start() {
  // Starts one at a time; readers of the state never wait for a bind or for
  // the server's files.
  std::lock_guard start_lock(start_mu_);
  std::uint16_t port;
  {
    std::lock_guard lock(mu_);
    if (state_.kind == ServerState::Kind::Running) return state_;
    port = port_;
  }
  auto started = starter_(port, data_dir_);
  if (!started) {
    // A bind failure reads "cannot listen on ADDR:PORT: cause".
    std::string error = started.error();
    static constexpr std::string_view kListen = "cannot listen on ";
    if (error.starts_with(kListen)) {
      auto colon = error.find(": ");
      std::string cause = colon == std::string::npos ? error : error.substr(colon + 2);
      error = "port " + std::to_string(port) + " is busy: " + cause;
    }
    std::lock_guard lock(mu_);
    state_ = {ServerState::Kind::Failed, std::move(error)};
    return state_;
  }
  auto running = std::move(started).value();
  const std::uint16_t bound = running->port();
  ServerState now{ServerState::Kind::Running, "http://" + local_lan_ip() + ":" + std::to_string(bound)};
  std::lock_guard lock(mu_);
  running_ = std::move(running);
  port_ = bound;
  state_ = now;
  return state_;
}

ServerState EmbeddedServer::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::uint16_t EmbeddedServer::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

std::string EmbeddedServer::reachable_base_url(std::string_view server) const {
  std::string base = net::http_base_url(server);
  std::lock_guard lock(mu_);
  if (state_.kind != ServerState::Kind::Running) return base;
  const std::string port = ":" + std::to_string(port_);
  for (std::string_view loopback : {"http://127.0.0.1", "http://localhost"}) {
    if (base == std::string(loopback) + port) return state_.text;
  }
  return base;
}

void EmbeddedServer::stop() {
  std::unique_ptr<server::RunningServer> running;
  {
    std::lock_guard lock(mu_);
    running = std::move(running_);
  }
  if (running) running->stop();
}

}  // namespace lw::desktop
