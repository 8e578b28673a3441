// new_password, respond, disconnect_all and quit_app.
#include "desktop/command_args.h"
#include "desktop/commands.h"
#include "desktop/json_out.h"
#include "host/credentials.h"
#include "protocol/hashes.h"

namespace lw::desktop {

namespace {

constexpr std::string_view kWrongPassword = "Incorrect Lanternwick password.";

// Same length and no differing byte; the time does not depend on where they differ.
bool same_text(std::string_view a, std::string_view b) { return protocol::constant_time_equal(a, b); }

}  // namespace

Result<std::string> session_command(Desktop& desktop, const CommandCall& call) {
  AppState& s = desktop.state;
  CommandArgs args(call.name, call.args_json);
  if (call.name == "new_password") {
    std::string fresh = host::new_session_password();
    {
      std::lock_guard lock(s.password_mu);
      s.password = fresh;
    }
    refresh_host_secrets(s);
    return json_text(nlohmann::json(fresh));
  }
  if (call.name == "respond") {
    LW_TRY_ASSIGN(auto sid, args.u32("sid"));
    LW_TRY_ASSIGN(bool accept, args.boolean("accept"));
    s.commands.send(host::command::Respond{sid, accept});
    return std::string("null");
  }
  if (call.name == "disconnect_all") {
    s.commands.send(host::command::DisconnectAll{});
    return std::string("null");
  }
  // quit_app
  LW_TRY_ASSIGN(std::string typed, args.string("password"));
  bool match = false;
  {
    std::lock_guard config_lock(s.config->mu);
    if (const auto& permanent = s.config->value.permanent) {
      match = same_text(protocol::joined_hash(permanent->salt, typed), permanent->secret);
    } else {
      std::lock_guard password_lock(s.password_mu);
      match = same_text(typed, s.password);
    }
  }
  if (!match) return fail(std::string(kWrongPassword));
  s.quitting->exchange(true);
  if (desktop.quit) desktop.quit(0);
  return std::string("null");
}

}  // namespace lw::desktop
