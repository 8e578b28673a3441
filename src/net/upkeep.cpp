#include "net/upkeep.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/log.h"
#include "core/utf8.h"
#include "net/http_base_url.h"
#include "net/team_code.h"
#include "platform/thread_name.h"

namespace lw::net {

namespace {

// A relay pass reads the state and stores its choice in one step, so a switch
// off that stores its own choice afterwards is never overwritten by a pass that
// still saw the tunnel online.
std::mutex relay_pass_mu;

template <class T>
T copy_of(const host::SharedConfig& config, T host::HostConfig::*member) {
  std::lock_guard lock(config->mu);
  return config->value.*member;
}

// The options one thread runs with: its waits end when its owner stops it.
UpkeepOptions stoppable(UpkeepOptions options, std::stop_token stop) {
  options.sleep = [stop, inner = std::move(options.sleep)](std::chrono::nanoseconds d) {
    if (inner) return inner(d) && !stop.stop_requested();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  };
  return options;
}

// Through the saver when there is one, which says a failed save and tries it
// again; without, a failed save is logged and the change stays in memory for
// the next save.
void change_config(const host::SharedConfig& config, const UpkeepOptions& options,
                   const std::function<bool(host::HostConfig&)>& change) {
  if (options.change_config) {
    options.change_config(change, {});
    return;
  }
  auto logged = [](const Result<void>& saved) {
    if (!saved) lw::logger("ostrane_host::net")->warn("could not save the settings: {}", saved.error());
  };
  host::HostConfig copy;
  {
    std::lock_guard lock(config->mu);
    if (!change(config->value)) return;
    copy = config->value;
  }
  logged(host::save_host_config(copy));
}

}  // namespace

void reannounce_hourly(SharedExposure exposure, host::SharedConfig config, UpkeepOptions options) {
  platform::set_current_thread_name("lw-reannounce");
  while (options.sleep(kReannounceInterval)) {
    const InternetState state = exposure->state();
    const auto code = copy_of(config, &host::HostConfig::team_code);
    if (state.kind == InternetState::Kind::Online && code) (void)options.publish(*code, state.text);
  }
}

void follow_team_server(host::SharedConfig config, host::CommandSender commands, UpkeepOptions options) {
  platform::set_current_thread_name("lw-team-server");
  do {
    std::optional<std::string> code;
    std::string server;
    bool run_server = false;
    {
      std::lock_guard lock(config->mu);
      code = config->value.team_code;
      server = config->value.server;
      run_server = config->value.run_server;
    }
    if (code && !run_server) {
      auto found = options.lookup(*code);
      if (found && *found != server) {
        change_config(config, options, [&](host::HostConfig& c) {
          c.server = *found;
          return true;
        });
        commands.send(host::command::Reconnect{});
      }
    }
  } while (options.sleep(kFollowInterval));
}

std::optional<std::string> relay_address_for(std::string_view server, const InternetState& state) {
  const std::string_view trimmed = lw::utf8::is_valid(server) ? lw::utf8::trim(server) : server;
  const bool loopback =
      server.find("127.0.0.1") != std::string_view::npos || server.find("localhost") != std::string_view::npos;
  if (!trimmed.empty() && !loopback) {
    if (server.starts_with("https://")) return http_base_url(server);
    return std::nullopt;
  }
  if (state.kind == InternetState::Kind::Online) return state.text;
  return std::nullopt;
}

void push_relay_url(host::SharedConfig config, SharedExposure exposure, UpkeepOptions options) {
  platform::set_current_thread_name("lw-relay-url");
  do {
    const std::string server = copy_of(config, &host::HostConfig::server);
    std::lock_guard pass(relay_pass_mu);
    options.store_relay(relay_address_for(server, exposure->state()));
  } while (options.sleep(kRelayInterval));
}

UpkeepThreads::UpkeepThreads(const SharedExposure& exposure, const host::SharedConfig& config,
                             const host::CommandSender& commands, const UpkeepOptions& options)
    : reannounce_([=](std::stop_token stop) { reannounce_hourly(exposure, config, stoppable(options, stop)); }),
      follow_([=](std::stop_token stop) { follow_team_server(config, commands, stoppable(options, stop)); }),
      relay_([=](std::stop_token stop) { push_relay_url(config, exposure, stoppable(options, stop)); }) {}

// All three are told first, so their ends overlap; the members' destructors join.
UpkeepThreads::~UpkeepThreads() {
  reannounce_.request_stop();
  follow_.request_stop();
  relay_.request_stop();
}

void switch_off_internet_exposure(const SharedExposure& exposure, const host::SharedConfig& config,
                                  const UpkeepOptions& options) {
  update_team_code(exposure, std::nullopt);
  stop_tunnel_client(*exposure);
  const std::string server = copy_of(config, &host::HostConfig::server);
  std::lock_guard pass(relay_pass_mu);
  options.store_relay(relay_address_for(server, exposure->state()));
}

}  // namespace lw::net
