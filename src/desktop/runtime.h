// The desktop's machinery from start-up to exit: the settings prepared at
// start, then everything the setup step starts, in its order (embedded server
// and internet exposure, the upkeep threads, the LAN announcement and
// responder, the direct-path listener, the host agent, the event forwarder),
// and a stop that ends all of it (the tunnel client included).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/desktop.h"

namespace lw::desktop {

struct RuntimeOptions {
  std::uint16_t server_port = kServerPort;
  bool direct_path = true;  // answer viewers' direct-path offers
  // Each host event after the forwarder handled it (the headless program prints them).
  std::function<void(const host::HostStatusEvent&)> on_event;
  // Empty: default_services(server_port).
  std::optional<DesktopServices> services;
};

class DesktopRuntime {
 public:
  // Start-up: loads host.json, hands the TURN address on, fills in the local
  // server for an empty one (switching run_server on), makes the one-time
  // password. The setup step saves the result (a failure is logged).
  explicit DesktopRuntime(RuntimeOptions options);
  ~DesktopRuntime();
  DesktopRuntime(const DesktopRuntime&) = delete;
  DesktopRuntime& operator=(const DesktopRuntime&) = delete;

  // The setup step, once; `windows` may be null (no display).
  void setup(WindowHost* windows, std::function<void(int)> quit);

  // Ends every thread and task it started, the tunnel client and the server.
  void stop();

  Desktop& desktop();
  const std::string& session_password() const;
  // The settings as start-up left them (before setup).
  const host::HostConfig& settings_at_start() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lw::desktop
