// Debian's nginx as a standard websocket reverse proxy on 127.0.0.1, the
// yardstick for the relay: it carries the same two loopback hops between the
// same clients. Each instance has its own configuration, prefix, pid file and
// error log in a temporary folder, runs as a child in the foreground and is
// stopped (and its folder removed) by the destructor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/result.h"

namespace lw::bench {

class NginxProxy {
 public:
  // The nginx program, or none when it is not installed.
  static std::optional<std::filesystem::path> find_program();

  // Starts nginx forwarding websockets on every path to 127.0.0.1:`upstream_port`.
  static Result<std::unique_ptr<NginxProxy>> start(const std::filesystem::path& program, std::uint16_t upstream_port);

  ~NginxProxy();
  NginxProxy(const NginxProxy&) = delete;
  NginxProxy& operator=(const NginxProxy&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  NginxProxy() = default;
  // Ends nginx, if it runs (its workers with it).
  void stop();
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path dir_;
};

}  // namespace lw::bench
