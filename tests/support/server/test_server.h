// A real rendezvous server started in-process on 127.0.0.1 with an ephemeral
// port and a temporary data folder (removed afterwards).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "server/server.h"
#include "support/temp_dir.h"

namespace lw::test {

class TestServer {
 public:
  // Starts at once; a failure to start fails the calling test (an exception).
  explicit TestServer(lw::server::ServerOptions options = {});
  ~TestServer();

  std::uint16_t port() const { return server_->port(); }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::string& admin_token() const { return server_->admin_token(); }
  lw::server::RunningServer& server() { return *server_; }
  lw::server::RendezvousState& state() { return server_->state(); }

  // Stops the server (files written) and starts it again on the same data folder.
  void restart();
  void stop();

  // Options with a temp folder, loopback, two threads and no environment.
  static lw::server::ServerOptions defaults();

 private:
  void start();
  std::optional<TempDir> temp_;
  lw::server::ServerOptions options_;
  std::filesystem::path data_dir_;
  std::unique_ptr<lw::server::RunningServer> server_;
};

}  // namespace lw::test
