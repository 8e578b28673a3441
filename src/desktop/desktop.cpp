#include "desktop/desktop.h"

#include "net/internet_exposure.h"
#include "net/team_code.h"
#include "net/upkeep.h"
#include "net/wake_on_lan.h"
#include "p2p/ice_servers.h"
#include "platform/autostart.h"

namespace lw::desktop {

DesktopServices default_services() {
  DesktopServices s;
  s.discover = [](std::vector<boost::asio::ip::udp::endpoint> targets, net::Query query,
                  std::chrono::nanoseconds timeout, bool first_only) {
    return net::discover_blocking(std::move(targets), std::move(query), timeout, first_only);
  };
  s.discovery_targets = [] { return net::discovery_targets(); };
  s.turn_ice_servers = [] { return p2p::turn_ice_servers(); };
  s.p2p_signal = [](std::string_view id, std::string_view sdp) { return p2p::p2p_signal(id, sdp); };
  s.begin_p2p_signal = [] { return std::make_unique<p2p::ViewerSignal>(); };
  s.lookup_team = [](std::string_view typed) -> Result<std::pair<std::string, std::string>> {
    LW_TRY_ASSIGN(std::string code, net::normalize_team_code(typed));
    LW_TRY_ASSIGN(std::string server, net::lookup_team_server(net::team_topic_root(), code));
    return std::pair{code, server};
  };
  s.wake_on_lan = [](std::string_view mac, std::string_view broadcast) { return net::wake_on_lan(mac, broadcast); };
  s.store_turn_url = [](std::optional<std::string> url) { p2p::store_turn_credentials_url(std::move(url)); };
  s.update_team_code = [](const net::SharedExposure& e, std::optional<std::string> code) {
    net::update_team_code(e, std::move(code));
  };
  s.start_exposure = [](const net::SharedExposure& e, std::uint16_t port) { net::start_internet_exposure(e, port); };
  s.stop_exposure = [](const net::SharedExposure& e) { net::stop_tunnel_client(*e); };
  s.autostart_dir = platform::default_autostart_dir();
  s.program_path = [] { return platform::running_program_path(); };
  return s;
}

}  // namespace lw::desktop
