// The rendezvous server this PC runs for its network: started on request, then
// serving until the program ends. Its state is what the main window shows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "server/server.h"

namespace lw::desktop {

inline constexpr std::uint16_t kServerPort = 21118;
inline constexpr std::size_t kEmbeddedServerThreads = 2;

struct ServerState {
  enum class Kind { Off, Running, Failed };
  Kind kind = Kind::Off;
  std::string text;  // Running: lan_url; Failed: the error

  bool operator==(const ServerState&) const = default;
};

// {"state":"off"}, {"state":"running","lan_url":…}, {"state":"failed","error":…}
std::string server_state_json(const ServerState& state);

// This PC's IPv4 address towards the internet ("127.0.0.1" when none is found).
std::string local_lan_ip();

// Starts a rendezvous server on a port with a data folder; the server or one sentence.
using ServerStarter =
    std::function<Result<std::unique_ptr<server::RunningServer>>(std::uint16_t port, const std::filesystem::path& data)>;

// The real server on 0.0.0.0:port; behind this program's own tunnel while
// `tunnel_runs` is set (server.h).
ServerStarter default_server_starter(std::shared_ptr<const std::atomic<bool>> tunnel_runs = nullptr);

class EmbeddedServer {
 public:
  EmbeddedServer(std::uint16_t port, std::filesystem::path data_dir, ServerStarter starter = default_server_starter());
  ~EmbeddedServer();

  // Running: its state again. Otherwise binds and starts; a failure is the
  // failed state "port {port} is busy: {error}" (or the server's own sentence
  // when the port was free and the data folder was not), never "running".
  ServerState start();
  ServerState state() const;
  // The port it was asked to use (the bound one once running).
  std::uint16_t port() const;
  // The http(s) base of `server` (an address as users type it) where other
  // computers reach it: this server, running (it listens on every address) and
  // named by a loopback address, at the address its running state shows, the
  // one LAN discovery announces; any other address as it is.
  std::string reachable_base_url(std::string_view server) const;
  // Stops a running server (the program's exit; tests).
  void stop();

 private:
  std::mutex start_mu_;
  mutable std::mutex mu_;
  ServerState state_;
  std::uint16_t port_;
  std::filesystem::path data_dir_;
  ServerStarter starter_;
  std::unique_ptr<server::RunningServer> running_;
};

// The server's data folder: "server" beside host.json; "server-data" in the
// working folder when host.json's path has no folder.
std::filesystem::path server_data_dir_for(const std::filesystem::path& config_path);

}  // namespace lw::desktop
