// The host services of every role, started by one piece of code in one order:
// the settings prepared at start, then the setup step (embedded server and
// internet exposure, the upkeep threads, the LAN announcement and responder,
// the direct-path listener, the host agent, the event forwarder), and a stop
// that ends all of it (the tunnel client included). The desktop's windows,
// `lanternwick --headless` and `lanternwick host` are front ends over it.
//
// The host agent, the LAN responder and announcement and the forwarder share
// one event loop, run by the runtime's one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/result.h"
#include "desktop/desktop.h"
#include "host/config_saver.h"
#include "net/internet_state.h"
#include "platform/file_lock.h"

namespace lw::desktop {

struct RuntimeOptions {
  // The embedded server's port for this run (never stored); 0: the one the
  // system gives it when it starts, which everything else of the run then uses.
  std::uint16_t server_port = kServerPort;
  // A server for this run only: the host connects there and no embedded
  // server starts; the settings keep theirs.
  std::optional<std::string> server_for_run;
  // Internet access switched on or off at start (stored, like the setting).
  std::optional<bool> internet;
  bool direct_path = true;  // answer viewers' direct-path offers
  // Someone can answer approval requests (the windows, a terminal); without,
  // a viewer who needs approval is refused at once.
  bool approvals_answered = true;
  // Each host event after the forwarder handled it (on the runtime's loop).
  std::function<void(const host::HostStatusEvent&)> on_event;
  // Each change of internet exposure's state (on the thread that made it).
  std::function<void(const net::InternetState&)> on_internet;
  // Each change of LAN discovery (on the runtime's loop): why it cannot answer
  // by address, or none once it answers again.
  std::function<void(const std::optional<std::string>& off_reason)> on_discovery;
  // Empty: default_services().
  std::optional<DesktopServices> services;
  // How host.json is written; empty: the file writer (tests slow it down).
  host::ConfigSaver::Writer config_writer;
};

class DesktopRuntime {
 public:
  // Start-up: loads host.json, hands the TURN address on, fills in the own
  // server for an empty one (switching run_server on), makes the one-time
  // password. The setup step saves the result (a failure is logged).
  // `settings_lock` (from claim_host_settings) is held until the runtime stops.
  DesktopRuntime(RuntimeOptions options, platform::FileLock settings_lock);
  ~DesktopRuntime();
  DesktopRuntime(const DesktopRuntime&) = delete;
  DesktopRuntime& operator=(const DesktopRuntime&) = delete;

  // The setup step, once; `windows` may be null (no display).
  void setup(WindowHost* windows, std::function<void(int)> quit);

  // Ends every thread and task it started, the tunnel client and the server;
  // then the last write of host.json, and only after it the host lock goes.
  // Never called on the runtime's loop.
  void stop();

  Desktop& desktop();
  const std::string& session_password() const;
  // The settings as start-up left them (before setup).
  const host::HostConfig& settings_at_start() const;
  // The server the host connects to in this run.
  std::string server_in_this_run() const;
  // Internet exposure was started by the setup step.
  bool exposing() const;
  // The runtime's event loop (front ends add their own small tasks to it).
  boost::asio::any_io_executor executor();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// host.lock (host/host_lock.h), taken before anything of the host starts; when
// another process holds it the error says so, for the user, naming that
// process where it can.
Result<platform::FileLock> claim_host_settings();

// The embedded server's port for this run: 21118, or LANTERNWICK_SERVER_PORT
// (a second copy on one machine, tests; 0: one the system picks when the
// server starts). A bad value is logged and ignored.
std::uint16_t server_port_setting();

// Internet access on or off in the settings; on makes a team code when none is
// stored. The caller saves.
void set_internet_access(host::HostConfig& config, bool on);

}  // namespace lw::desktop
