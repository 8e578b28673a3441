// The running desktop as the commands see it: the shared state, the services of
// the other subsystems (replaceable in tests), the windows, and how to end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "desktop/app_state.h"
#include "desktop/window_host.h"
#include "net/lan_discovery.h"
#include "p2p/viewer_signal.h"

namespace lw::desktop {

class P2pChannels;

struct DesktopServices {
  std::function<std::vector<net::Answer>(std::vector<boost::asio::ip::udp::endpoint>, net::Query,
                                         std::chrono::nanoseconds, bool first_only)>
      discover;
  std::function<std::vector<boost::asio::ip::udp::endpoint>()> discovery_targets;
  std::function<Result<nlohmann::json>()> turn_ice_servers;
  std::function<Result<p2p::SignalAnswer>(std::string_view id, std::string_view sdp)> p2p_signal;
  // One signalling attempt of the program's own direct channels (p2p_open).
  std::function<std::unique_ptr<p2p::ViewerSignal>()> begin_p2p_signal;
  // Looks up the server announced under a typed code: (normalised code, server).
  std::function<Result<std::pair<std::string, std::string>>(std::string_view typed)> lookup_team;
  std::function<Result<void>(std::string_view mac, std::string_view broadcast)> wake_on_lan;
  std::function<void(std::optional<std::string>)> store_turn_url;
  std::function<void(const net::SharedExposure&, std::optional<std::string>)> update_team_code;
  // Tunnels to the embedded server on `port`.
  std::function<void(const net::SharedExposure&, std::uint16_t port)> start_exposure;
  std::function<void(const net::SharedExposure&)> stop_exposure;
  std::filesystem::path autostart_dir;
  std::function<Result<std::filesystem::path>()> program_path;
};

// The real services (LAN, topic service, TURN, tunnel towards the embedded
// server, XDG autostart).
DesktopServices default_services();

struct Desktop {
  AppState state;
  DesktopServices services;
  WindowHost* windows = nullptr;  // none without a display
  // Ends the program with an exit code (after quitting was allowed).
  std::function<void(int)> quit;
  // Viewer windows asked for in this run: the next one's label ends in this + 1,
  // so a closed window's label is never given again.
  std::atomic<std::uint64_t> viewers_opened{0};
  // The direct channels opened for pages, made on first use (p2p_commands.cpp);
  // none once they were ended (the windows are going away).
  std::mutex p2p_mu;
  std::shared_ptr<P2pChannels> p2p;
  bool p2p_ended = false;
};


}  // namespace lw::desktop
