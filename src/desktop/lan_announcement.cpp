#include "desktop/lan_announcement.h"

#include "core/utf8.h"
#include "host/host_url.h"
#include "net/http_base_url.h"

namespace lw::desktop {

void refresh_lan_announcement(host::Locked<net::LanAnnouncement>& announcement, AppState& state) {
  std::lock_guard config_lock(state.config->mu);
  std::lock_guard lock(announcement.mu);
  const host::HostConfig& c = state.config->value;
  net::LanAnnouncement& a = announcement.value;
  {
    std::lock_guard id_lock(state.registered_id->mu);
    a.id = state.registered_id->value ? state.registered_id->value : c.id;
  }
  a.name = c.name;
  const bool blank = (utf8::is_valid(c.server) ? utf8::trim(c.server) : std::string_view(c.server)).empty();
  a.server = blank ? std::string() : net::http_base_url(host::server_in_this_run(c.server, state.server->port()));
  const ServerState server = state.server->state();
  a.server_running = server.kind == ServerState::Kind::Running;
  a.port = state.server->port();
}

}  // namespace lw::desktop
