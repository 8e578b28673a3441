// The settings commands. Every change goes through change_config: a copy is
// changed and saved by the host's saver, and takes effect only once it was
// saved, so a setting the file does not hold never takes effect.
#include "core/utf8.h"
#include "desktop/command_args.h"
#include "desktop/commands.h"
#include "desktop/json_out.h"
#include "host/credentials.h"
#include "host/host_url.h"
#include "net/team_code.h"
#include "p2p/ice_servers.h"
#include "platform/autostart.h"
#include "platform/files.h"

namespace lw::desktop {

namespace {

constexpr std::string_view kNeedPermanentPassword =
    "Set a permanent access password before enabling start at login. The one-time password is not available while "
    "Lanternwick is hidden.";

std::string trimmed(std::string_view text) {
  return std::string(utf8::is_valid(text) ? utf8::trim(text) : text);
}

Result<std::string> set_server(Desktop& d, const CommandArgs& args) {
  LW_TRY_ASSIGN(std::string server, args.string("server"));
  LW_TRY_ASSIGN(std::string name, args.string("name"));
  LW_TRY_ASSIGN(bool reregister, change_registered_config(d.state, [&](host::HostConfig& c) -> Result<void> {
    c.server = trimmed(server);
    if (auto n = trimmed(name); !n.empty()) c.name = n;
    return {};
  }));
  if (reregister) d.state.commands.send(host::command::Reconnect{});
  return std::string("null");
}

Result<std::string> set_turn_credentials_url(Desktop& d, const CommandArgs& args) {
  LW_TRY_ASSIGN(std::string url, args.string("url"));
  LW_TRY_ASSIGN(auto stored, p2p::typed_turn_credentials_url(url));
  LW_TRY(change_config(d.state, [&](host::HostConfig& c) -> Result<void> {
    c.turn_credentials_url = stored;
    return {};
  }));
  d.services.store_turn_url(stored);
  return std::string("null");
}

Result<std::string> enable_lan_server(Desktop& d, const CommandArgs& args) {
  LW_TRY_ASSIGN(bool enable, args.boolean("enable"));
  LW_TRY_ASSIGN(bool reregister, change_registered_config(d.state, [&](host::HostConfig& c) -> Result<void> {
    c.run_server = enable;
    if (enable) c.server = host::own_server_address();
    return {};
  }));
  if (!enable) return server_state_json(d.state.server->state());
  ServerState started = d.state.server->start();
  if (reregister) d.state.commands.send(host::command::Reconnect{});
  return server_state_json(started);
}

Result<std::string> set_flag(Desktop& d, const CommandArgs& args, std::string_view key, bool host::HostConfig::*flag) {
  LW_TRY_ASSIGN(bool on, args.boolean(key));
  LW_TRY(change_config(d.state, [&](host::HostConfig& c) -> Result<void> {
    c.*flag = on;
    return {};
  }));
  return std::string("null");
}

Result<std::string> enable_internet(Desktop& d, const CommandArgs& args) {
  LW_TRY_ASSIGN(bool enable, args.boolean("enable"));
  std::optional<std::string> code;
  LW_TRY_ASSIGN(bool reregister, change_registered_config(d.state, [&](host::HostConfig& c) -> Result<void> {
    c.internet = enable;
    if (enable) {
      c.run_server = true;
      if (d.state.server->state().kind != ServerState::Kind::Running) c.server = host::own_server_address();
      if (!c.team_code) c.team_code = net::new_team_code();
    }
    code = c.team_code;
    return {};
  }));
  if (!enable) {
    // The code is withdrawn and the tunnel stopped: nothing stays reachable
    // from the internet once the user turned it off.
    d.services.update_team_code(d.state.internet, std::nullopt);
    d.services.stop_exposure(d.state.internet);
    return json_string_or_null(code);
  }
  ServerState started = d.state.server->start();
  if (started.kind == ServerState::Kind::Failed) return fail(started.text);
  if (reregister) d.state.commands.send(host::command::Reconnect{});
  d.services.update_team_code(d.state.internet, code);
  d.services.start_exposure(d.state.internet, d.state.server->port());
  return json_string_or_null(code);
}

Result<std::string> set_permanent_password(Desktop& d, const CommandArgs& args) {
  LW_TRY_ASSIGN(auto password, args.optional_string("password"));
  LW_TRY(change_config(d.state, [&](host::HostConfig& c) -> Result<void> {
    if (!password) {
      c.permanent.reset();
      return {};
    }
    if (password->size() < host::kMinPermanentPasswordBytes) return fail("Use at least 8 characters.");
    LW_TRY_ASSIGN(auto credentials, host::make_credentials(*password));
    c.permanent = std::move(credentials);
    return {};
  }));
  refresh_host_secrets(d.state);
  return std::string("null");
}

Result<std::string> set_start_at_login(Desktop& d, const CommandArgs& args) {
  LW_TRY_ASSIGN(bool enabled, args.boolean("enabled"));
  if (!enabled) {
    LW_TRY(platform::disable_autostart(d.services.autostart_dir));
    return std::string("null");
  }
  // What host.json holds decides, not memory: the program started at login
  // reads the file.
  bool has_permanent = false;
  if (auto text = platform::read_file(d.state.config_path)) {
    if (auto stored = host::parse_host_config(*text)) has_permanent = stored->permanent.has_value();
  }
  if (!has_permanent) return fail(std::string(kNeedPermanentPassword));
  LW_TRY_ASSIGN(auto program, d.services.program_path());
  LW_TRY(platform::enable_autostart(d.services.autostart_dir, program));
  return std::string("null");
}

}  // namespace

Result<std::string> settings_command(Desktop& desktop, const CommandCall& call) {
  CommandArgs args(call.name, call.args_json);
  const std::string& n = call.name;
  if (n == "set_server") return set_server(desktop, args);
  if (n == "set_turn_credentials_url") return set_turn_credentials_url(desktop, args);
  if (n == "enable_lan_server") return enable_lan_server(desktop, args);
  if (n == "set_options") {
    LW_TRY_ASSIGN(auto out, set_flag(desktop, args, "askToAccept", &host::HostConfig::ask_to_accept));
    refresh_host_secrets(desktop.state);
    return out;
  }
  if (n == "set_screen_blanking")
    return set_flag(desktop, args, "enabled", &host::HostConfig::blank_screen_on_connect);
  if (n == "set_auto_lock") return set_flag(desktop, args, "enabled", &host::HostConfig::lock_after_disconnect);
  if (n == "enable_internet") return enable_internet(desktop, args);
  if (n == "set_permanent_password") return set_permanent_password(desktop, args);
  if (n == "set_start_at_login") return set_start_at_login(desktop, args);
  return fail("command " + n + " not found");
}

}  // namespace lw::desktop
