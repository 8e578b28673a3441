// An outgoing view: the typed partner (an id, or the IPv4 address of a PC on
// the LAN) resolved to a host id and a server, and the viewer window for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "desktop/desktop.h"

namespace lw::desktop {

struct ViewTarget {
  std::string id;
  bool p2p = false;                   // typed as an id
  std::optional<std::string> server;  // http(s) base, none when no server text was chosen
};

// LAN answers fit to use: an id, when present, of 6 to 12 ASCII digits, and a
// server that is empty or an http(s) address without blanks or controls.
std::vector<net::Answer> usable_answers(const std::vector<net::Answer>& answers);

// Asks the LAN (0.9 s for an id, 1.5 s for an address) and falls back to the
// configured server (unless blank or loopback) for an id no PC answered for.
Result<ViewTarget> resolve_view_target(std::string_view typed, std::string_view configured_server,
                                       const DesktopServices& services);

// {"embedded":true,"id":…,"p2p":…,"server":…}, keys in this order.
std::string embed_settings_json(const ViewTarget& target);

// "remote-{id}-{number}", "Lanternwick — {id}", the settings script, and
// 1280 x 800, less where the screen's work area is smaller.
ViewerWindow viewer_window(const ViewTarget& target, std::uint64_t number,
                           std::optional<std::pair<int, int>> work_area);

}  // namespace lw::desktop
