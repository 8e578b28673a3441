#include "net/tunnel_settings.h"

#include <cstdlib>

#include "host/config.h"
#include "platform/process.h"

namespace lw::net {

std::string tunnel_release_url(std::string_view version) {
  return "https://github.com/cloudflare/cloudflared/releases/download/" + std::string(version) + "/" +
         std::string(kTunnelReleaseAsset);
}

TunnelSettings tunnel_settings_from_environment() {
  TunnelSettings settings;
  if (const char* v = std::getenv("LANTERNWICK_TUNNEL_VERSION"); v && *v) settings.version = v;
  if (const char* v = std::getenv("LANTERNWICK_TUNNEL_URL"); v && *v) settings.download_url = v;
  if (const char* v = std::getenv("LANTERNWICK_TUNNEL_SHA256"); v && *v) settings.sha256 = v;
  if (auto exe = platform::own_executable_path(); exe && exe->has_parent_path()) settings.program_dir = exe->parent_path();
  settings.config_dir = host::host_config_path().parent_path();
  return settings;
}

}  // namespace lw::net
