#include "desktop/commands.h"

#include <array>
#include <utility>

#include "app/access.h"
#include "desktop/command_args.h"

namespace lw::desktop {

namespace {

enum class Group { info, session, settings, two_factor, network, p2p_channel };
enum class Who { main_only, security, viewer };  // viewer: every window

struct Entry {
  std::string_view name;
  CommandRun run;
  Group group;
  Who who;
};

constexpr std::array kCommands{
    Entry{"get_info", CommandRun::inline_, Group::info, Who::main_only},
    Entry{"new_password", CommandRun::inline_, Group::session, Who::main_only},
    Entry{"respond", CommandRun::inline_, Group::session, Who::main_only},
    Entry{"disconnect_all", CommandRun::inline_, Group::session, Who::main_only},
    Entry{"quit_app", CommandRun::inline_, Group::session, Who::main_only},
    Entry{"set_server", CommandRun::waiting, Group::settings, Who::main_only},
    Entry{"set_turn_credentials_url", CommandRun::waiting, Group::settings, Who::main_only},
    Entry{"enable_lan_server", CommandRun::waiting, Group::settings, Who::main_only},
    Entry{"set_options", CommandRun::waiting, Group::settings, Who::main_only},
    Entry{"set_screen_blanking", CommandRun::waiting, Group::settings, Who::main_only},
    Entry{"set_auto_lock", CommandRun::waiting, Group::settings, Who::security},
    Entry{"enable_internet", CommandRun::waiting, Group::settings, Who::main_only},
    Entry{"wake_on_lan", CommandRun::inline_, Group::network, Who::main_only},
    Entry{"set_permanent_password", CommandRun::waiting, Group::settings, Who::main_only},
    Entry{"set_start_at_login", CommandRun::inline_, Group::settings, Who::main_only},
    Entry{"begin_two_factor", CommandRun::inline_, Group::two_factor, Who::security},
    Entry{"cancel_two_factor", CommandRun::inline_, Group::two_factor, Who::security},
    Entry{"confirm_two_factor", CommandRun::waiting, Group::two_factor, Who::security},
    Entry{"disable_two_factor", CommandRun::waiting, Group::two_factor, Who::security},
    Entry{"open_viewer", CommandRun::waiting, Group::network, Who::main_only},
    Entry{"get_turn_ice_servers", CommandRun::waiting, Group::network, Who::viewer},
    Entry{"discover_servers", CommandRun::waiting, Group::network, Who::main_only},
    Entry{"join_team", CommandRun::waiting, Group::network, Who::main_only},
    Entry{"p2p_signal", CommandRun::waiting, Group::network, Who::viewer},
    Entry{"p2p_open", CommandRun::waiting, Group::p2p_channel, Who::viewer},
    Entry{"p2p_send", CommandRun::waiting, Group::p2p_channel, Who::viewer},
    Entry{"p2p_close", CommandRun::waiting, Group::p2p_channel, Who::viewer},
};

const Entry* find(std::string_view name) {
  for (const auto& e : kCommands)
    if (e.name == name) return &e;
  return nullptr;
}

// The arguments a security command reads, taken before the window is checked
// so that an argument error is reported first.
Result<void> read_security_args(const CommandCall& call) {
  CommandArgs args(call.name, call.args_json);
  if (call.name == "set_auto_lock") {
    auto enabled = args.boolean("enabled");
    if (!enabled) return std::move(enabled).take_error();
  }
  if (call.name == "confirm_two_factor" || call.name == "disable_two_factor") {
    auto code = args.string("code");
    if (!code) return std::move(code).take_error();
  }
  return {};
}

}  // namespace

CommandRun command_run(std::string_view name) {
  const Entry* e = find(name);
  return e ? e->run : CommandRun::unknown;
}

Result<std::string> run_command(Desktop& desktop, const CommandCall& call) {
  const Entry* e = find(call.name);
  if (!e) return fail("command " + call.name + " not found");
  if (!call.local_page) return fail(app::refusal_text(call.name));
  if (call.window_label != "main") {
    if (e->who == Who::main_only) return fail(app::refusal_text(call.name));
    if (e->who == Who::security) {
      LW_TRY(read_security_args(call));
      return fail(std::string(kMainWindowOnly));
    }
  }
  switch (e->group) {
    case Group::info:
      return get_info(desktop);
    case Group::session:
      return session_command(desktop, call);
    case Group::settings:
      return settings_command(desktop, call);
    case Group::two_factor:
      return two_factor_command(desktop, call);
    case Group::network:
      return network_command(desktop, call);
    case Group::p2p_channel:
      return p2p_channel_command(desktop, call);
  }
  return fail("command " + call.name + " not found");
}

}  // namespace lw::desktop
