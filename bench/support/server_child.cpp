#include "server_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace lw::bench {

ServerChild spawn_server(const std::filesystem::path& data, const ServerChildOptions& options) {
  int port_pipe[2], stop_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(stop_pipe) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid < 0) std::exit(1);
  if (pid == 0) {
    close(port_pipe[0]);
    close(stop_pipe[1]);
    setenv("SPDLOG_LEVEL", "warn", 1);
    server::ServerOptions o;
    o.listen = "127.0.0.1:0";
    o.data_dir = data;
    o.env = server::StateEnv{options.admin_token, std::nullopt};
    if (options.adjust) options.adjust(o);
    auto server = server::start_server(o);
    if (!server) {
      std::fprintf(stderr, "server did not start: %s\n", server.error().c_str());
      _exit(1);
    }
    std::uint16_t port = (*server)->port();
    if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
    char c;
    while (read(stop_pipe[0], &c, 1) > 0) {
    }
    if (options.stop_in_order) (*server)->stop();
    _exit(0);
  }
  close(port_pipe[1]);
  close(stop_pipe[0]);
  ServerChild child{pid, stop_pipe[1], 0};
  if (read(port_pipe[0], &child.port, sizeof child.port) != sizeof child.port) std::exit(1);
  close(port_pipe[0]);
  return child;
}

void stop_server(ServerChild& child) {
  close(child.stop_fd);
  waitpid(child.pid, nullptr, 0);
}

long status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

}  // namespace lw::bench
