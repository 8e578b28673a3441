// Where the tunnel client comes from and how it is checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lw::net {

inline constexpr std::string_view kTunnelExecutableName = "cloudflared";
inline constexpr std::string_view kTunnelReleaseAsset = "cloudflared-linux-amd64";
// The pinned release of the tunnel client.
inline constexpr std::string_view kTunnelDefaultVersion = "2026.9.1";
// The SHA-256 of that release's Linux x86-64 asset, as its release notes publish it.
// An empty setting means nothing is downloaded or started.
inline constexpr std::string_view kTunnelDefaultSha256 =
    "03f1f25d1cc93b9ad6c60569d44060bc4f17ed97075760ed8cfca4b12dcd68cc";
// Public quick-tunnel addresses end with this.
inline constexpr std::string_view kQuickTunnelSuffix = ".trycloudflare.com";
// Found in a folder we download to, a file this small is a broken download.
inline constexpr std::uintmax_t kMinDownloadedTunnelSize = 1'000'000;

struct TunnelSettings {
  std::string version = std::string(kTunnelDefaultVersion);
  std::string download_url;  // empty: the pinned release's asset for `version`
  std::string sha256 = std::string(kTunnelDefaultSha256);  // 64 hex digits, either case
  std::string ca_file;  // empty: the system's certificate authorities
  std::uint64_t max_download_bytes = 256ull << 20;
  // Where the program lives (a tunnel client placed beside it is used); none: unknown.
  std::optional<std::filesystem::path> program_dir;
  // The configuration folder, where the client is downloaded to.
  std::filesystem::path config_dir;
};

// The release's download address for `version`.
std::string tunnel_release_url(std::string_view version);

// The defaults for this program: beside its executable, its configuration folder,
// overridden by LANTERNWICK_TUNNEL_VERSION, LANTERNWICK_TUNNEL_URL and LANTERNWICK_TUNNEL_SHA256.
TunnelSettings tunnel_settings_from_environment();

}  // namespace lw::net
