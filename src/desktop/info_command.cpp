// get_info: one consistent moment of everything the main window shows.
#include "desktop/commands.h"
#include "desktop/discovery_status.h"
#include "desktop/json_out.h"
#include "platform/autostart.h"

namespace lw::desktop {

namespace {
// get_info's version: a fixed text of the command, not the program's version
// (core/version.h), which the window title shows.
constexpr std::string_view kInfoVersion = "0.5.6";
}  // namespace

Result<std::string> get_info(Desktop& desktop) {
  AppState& s = desktop.state;
  nlohmann::ordered_json j;
  {
    std::scoped_lock lock(s.config->mu, s.registered_id->mu, s.password_mu);
    const host::HostConfig& c = s.config->value;
    const auto& registered = s.registered_id->value;
    std::optional<std::string> id = registered ? registered : c.id;
    j["id"] = id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr);
    j["password"] = s.password;
    j["server"] = c.server;
    j["name"] = c.name;
    j["permanent"] = c.permanent.has_value();
    j["ask_to_accept"] = c.ask_to_accept;
    j["blank_screen_on_connect"] = c.blank_screen_on_connect;
    j["screen_blanking_supported"] = true;
    j["auto_lock_supported"] = true;
    j["lock_after_disconnect"] = c.lock_after_disconnect;
    j["two_factor_enabled"] = c.two_factor.has_value();
    j["recovery_codes_remaining"] = c.two_factor ? c.two_factor->recovery_hashes.size() : 0;
    j["start_at_login"] = platform::autostart_enabled(desktop.services.autostart_dir);
    j["start_at_login_supported"] = true;
    j["run_server"] = c.run_server;
    j["server_state"] = nlohmann::ordered_json::parse(server_state_json(s.server->state()));
    {
      std::scoped_lock status_lock(s.status->mu, s.discovery_off->mu);
      j["status"] = shown_status(s.status->value, s.discovery_off->value);
      const auto& off = s.discovery_off->value;
      j["discovery_off"] = off ? nlohmann::ordered_json(*off) : nlohmann::ordered_json(nullptr);
    }
    j["lan_ip"] = local_lan_ip();
    j["internet"] = c.internet;
    j["internet_state"] = nlohmann::ordered_json::parse(net::internet_state_json(s.internet->state()));
    j["team_code"] = c.team_code ? nlohmann::ordered_json(*c.team_code) : nlohmann::ordered_json(nullptr);
    j["turn_credentials_url"] =
        c.turn_credentials_url ? nlohmann::ordered_json(*c.turn_credentials_url) : nlohmann::ordered_json(nullptr);
  }
  j["version"] = kInfoVersion;
  return json_text(j);
}

}  // namespace lw::desktop
