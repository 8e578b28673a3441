// The commands that reach the network: an outgoing view's target, the ICE
// servers and signalling of the viewer page, the LAN scan, team codes and
// wake-on-LAN.
#include <boost/asio/ip/address_v4.hpp>

#include "core/utf8.h"
#include "desktop/command_args.h"
#include "desktop/commands.h"
#include "desktop/json_out.h"
#include "desktop/open_viewer.h"

namespace lw::desktop {

namespace {

using namespace std::chrono_literals;

Result<std::string> open_viewer(Desktop& d, const CommandArgs& args) {
  LW_TRY_ASSIGN(std::string typed, args.string("id"));
  std::string configured;
  {
    std::lock_guard lock(d.state.config->mu);
    configured = d.state.config->value.server;
  }
  LW_TRY_ASSIGN(ViewTarget target, resolve_view_target(typed, configured, d.services));
  if (!d.windows) return fail("No windows can be opened without a display.");
  LW_TRY(d.windows->open_viewer(viewer_window(target, ++d.viewers_opened, d.windows->work_area())));
  return std::string("null");
}

Result<std::string> join_team(Desktop& d, const CommandArgs& args) {
  LW_TRY_ASSIGN(std::string typed, args.string("code"));
  LW_TRY_ASSIGN(auto found, d.services.lookup_team(typed));
  LW_TRY_ASSIGN(bool reregister, change_registered_config(d.state, [&](host::HostConfig& c) -> Result<void> {
    c.team_code = found.first;
    c.server = found.second;
    return {};
  }));
  if (reregister) d.state.commands.send(host::command::Reconnect{});
  return json_text(nlohmann::json(found.second));
}

}  // namespace

Result<std::string> network_command(Desktop& desktop, const CommandCall& call) {
  CommandArgs args(call.name, call.args_json);
  const std::string& n = call.name;
  if (n == "open_viewer") return open_viewer(desktop, args);
  if (n == "get_turn_ice_servers") {
    LW_TRY_ASSIGN(auto servers, desktop.services.turn_ice_servers());
    return json_text(servers);
  }
  if (n == "discover_servers") {
    auto answers = desktop.services.discover(desktop.services.discovery_targets(), net::Query::server(), 1200ms, false);
    return net::answers_json(usable_answers(answers));
  }
  if (n == "join_team") return join_team(desktop, args);
  if (n == "p2p_signal") {
    LW_TRY_ASSIGN(std::string id, args.string("id"));
    LW_TRY_ASSIGN(std::string sdp, args.string("sdp"));
    LW_TRY_ASSIGN(auto answer, desktop.services.p2p_signal(id, sdp));
    return json_text(answer.to_json());
  }
  // wake_on_lan
  LW_TRY_ASSIGN(std::string mac, args.string("mac"));
  LW_TRY_ASSIGN(std::string broadcast, args.string("broadcast"));
  LW_TRY(desktop.services.wake_on_lan(mac, broadcast));
  return std::string("null");
}

}  // namespace lw::desktop
