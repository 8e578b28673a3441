// A rendezvous server in a child process of a benchmark, on 127.0.0.1, so that
// its memory is measured alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "server/server.h"

namespace lw::bench {

struct ServerChild {
  pid_t pid = -1;
  int stop_fd = -1;
  std::uint16_t port = 0;
};

struct ServerChildOptions {
  std::string admin_token;
  // Changes to the server's options before it starts.
  std::function<void(server::ServerOptions&)> adjust;
  // Stop the server in order before the child exits (its last writes land);
  // otherwise the child just exits.
  bool stop_in_order = false;
};

// Exits the benchmark when the child cannot be started or tell its port.
ServerChild spawn_server(const std::filesystem::path& data, const ServerChildOptions& options);
void stop_server(ServerChild& child);

// A /proc/<pid>/status figure in KiB: "VmRSS" (resident), "VmHWM" (peak
// resident) or "VmData" (allocated); 0 when it cannot be read.
long status_kib(pid_t pid, const std::string& key);

}  // namespace lw::bench
