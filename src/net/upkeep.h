// The three upkeep threads of a running program: the hourly renewal of the
// tunnel address's announcement, a team member following its team's server,
// and the relay address of the direct path kept in step with the settings.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <string_view>

#include "host/config_saver.h"
#include "host/shared_records.h"
#include "net/internet_exposure.h"

namespace lw::net {

inline constexpr std::chrono::seconds kReannounceInterval{3600};
inline constexpr std::chrono::seconds kFollowInterval{60};
inline constexpr std::chrono::seconds kRelayInterval{3};

struct UpkeepOptions {
  // Waits one interval; false ends the thread. Empty: a real wait that the
  // owner's stop ends at once (UpkeepThreads).
  std::function<bool(std::chrono::nanoseconds)> sleep;
  std::function<Result<void>(const std::string& code, const std::string& url)> publish;
  std::function<Result<std::string>(const std::string& code)> lookup;
  // Changes the settings and has them saved, as ConfigSaver::change does.
  // Empty: the change is saved to host.json straight away (only for a front
  // end that runs no saver).
  std::function<bool(const std::function<bool(host::HostConfig&)>&, host::ConfigSaver::Done)> change_config;
  std::function<void(std::optional<std::string>)> store_relay;
};

// The program's own: real sleeps, the team-code topic root, the direct path's
// relay address, and changes saved by `saver`, the running host's writer of
// host.json. Without one a change is saved to host.json straight away.
UpkeepOptions default_upkeep_options(std::shared_ptr<host::ConfigSaver> saver = nullptr);

// Every hour: the tunnel's address, while online, under the stored team code.
void reannounce_hourly(SharedExposure exposure, host::SharedConfig config, UpkeepOptions options);

// At once and then every minute, on a PC with a stored code that does not run
// the server: looks up the team's server and, when it changed, stores it (saved
// to host.json; a failed save is logged) and asks the host agent to reconnect.
void follow_team_server(host::SharedConfig config, host::CommandSender commands, UpkeepOptions options);

// At once and then every 3 s: stores the relay address.
void push_relay_url(host::SharedConfig config, SharedExposure exposure, UpkeepOptions options);

// The relay address for a configured server: its http(s) base when it is an
// https address that names no loopback host; for none, a blank or a loopback
// server, the tunnel's address while online; else none.
std::optional<std::string> relay_address_for(std::string_view server, const InternetState& state);

// The three threads of a running program, stopped and joined when this ends.
// A stop ends their waits at once; a look-up or announcement under way
// finishes first (each has its own time-outs).
class UpkeepThreads {
 public:
  UpkeepThreads(const SharedExposure& exposure, const host::SharedConfig& config, const host::CommandSender& commands,
                const UpkeepOptions& options);
  ~UpkeepThreads();
  UpkeepThreads(const UpkeepThreads&) = delete;
  UpkeepThreads& operator=(const UpkeepThreads&) = delete;

 private:
  std::jthread reannounce_;
  std::jthread follow_;
  std::jthread relay_;
};

// Switching exposure off: the team code is withdrawn, the tunnel client stopped
// (no more announcements) and the relay address recomputed, all before this returns.
void switch_off_internet_exposure(const SharedExposure& exposure, const host::SharedConfig& config,
                                  const UpkeepOptions& options);

}  // namespace lw::net
