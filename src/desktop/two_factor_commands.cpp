// The second factor: begin a setup, cancel it, confirm it with a code, or turn
// it off with a code. Confirming and turning off count against the attempt limit.
#include "desktop/command_args.h"
#include "desktop/commands.h"
#include "desktop/json_out.h"
#include "desktop/qr_png.h"
#include "host/two_factor.h"
#include "p2p/base64.h"

namespace lw::desktop {

Result<std::string> two_factor_command(Desktop& desktop, const CommandCall& call) {
  AppState& s = desktop.state;
  CommandArgs args(call.name, call.args_json);
  const auto now = s.clock->now();
  const auto unix_now = static_cast<std::uint64_t>(s.clock->unix_secs() < 0 ? 0 : s.clock->unix_secs());

  if (call.name == "begin_two_factor") {
    LW_TRY_ASSIGN(auto begun, host::begin_two_factor(*s.config, now));
    LW_TRY_ASSIGN(std::string png, qr_png(begun.second.otpauth_url));
    {
      std::lock_guard lock(s.pending_mu);
      s.pending_two_factor = std::move(begun.first);
    }
    nlohmann::ordered_json j;
    j["secret"] = begun.second.secret;
    j["qr_base64"] = p2p::base64_encode(png);
    return json_text(j);
  }
  if (call.name == "cancel_two_factor") {
    std::lock_guard lock(s.pending_mu);
    s.pending_two_factor.reset();
    return std::string("null");
  }
  LW_TRY_ASSIGN(std::string code, args.string("code"));
  LW_TRY(check_attempt_limit(s));
  if (call.name == "confirm_two_factor") {
    std::lock_guard lock(s.pending_mu);
    LW_TRY_ASSIGN(auto codes, host::confirm_two_factor(host::store_through(*s.saver), s.pending_two_factor, code,
                                                       unix_now, now));
    // The server holds nothing of the second factor (each challenge reads
    // it), so the host stays registered; the viewers it let in without one
    // are ended, and those who passed the password alone and wait for
    // approval are refused.
    s.commands.send(host::command::DisconnectAll{.waiting_too = true});
    return json_text(nlohmann::json(codes));
  }
  // disable_two_factor
  LW_TRY(host::disable_two_factor(host::store_through(*s.saver), code, unix_now));
  return std::string("null");
}

}  // namespace lw::desktop
