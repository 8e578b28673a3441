#include "support/server/test_server.h"

#include <stdexcept>

namespace lw::test {

lw::server::ServerOptions TestServer::defaults() {
  lw::server::ServerOptions o;
  o.listen = "127.0.0.1:0";
  o.threads = 2;
  o.env = lw::server::StateEnv{};
  return o;
}

TestServer::TestServer(lw::server::ServerOptions options) : options_(std::move(options)) {
  if (options_.listen == lw::server::ServerOptions{}.listen) options_.listen = "127.0.0.1:0";
  if (!options_.env) options_.env = lw::server::StateEnv{};
  if (options_.threads == 0) options_.threads = 2;
  if (options_.data_dir.empty()) {
    temp_.emplace();
    options_.data_dir = temp_->path() / "server";
  }
  data_dir_ = options_.data_dir;
  start();
}

TestServer::~TestServer() { stop(); }

void TestServer::start() {
  auto started = lw::server::start_server(options_);
  if (!started) throw std::runtime_error("test server did not start: " + started.error());
  server_ = std::move(*started);
}

void TestServer::stop() {
  if (server_) server_->stop();
}

void TestServer::restart() {
  stop();
  server_.reset();
  start();
}

}  // namespace lw::test
