// The host's settings record and its file, host.json, in the per-user
// configuration folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lw::host {

// A salted password record: secret = joined_hash(salt, password).
struct Credentials {
  std::string salt;    // 24 lower-case hex characters
  std::string secret;  // 64 lower-case hex characters

  bool operator==(const Credentials&) const = default;
};

// The second factor: a TOTP key and single-use recovery codes (stored hashed).
struct TwoFactorConfig {
  std::string secret;                           // base32 TOTP key, upper case, no padding
  std::optional<std::uint64_t> last_used_step;  // last accepted 30-second step
  std::vector<std::string> recovery_hashes;     // sha256_hex of each unused code, in order

  bool operator==(const TwoFactorConfig&) const = default;
};

// The host's settings, members in file order.
struct HostConfig {
  std::string server;
  std::optional<std::string> id;
  std::string key;
  std::string name;
  std::optional<Credentials> permanent;
  bool ask_to_accept = true;
  bool blank_screen_on_connect = false;
  bool lock_after_disconnect = false;
  std::optional<TwoFactorConfig> two_factor;
  bool run_server = false;
  bool internet = false;
  std::optional<std::string> team_code;
  std::optional<std::string> turn_credentials_url;
  // Whether `lanternwick host` answers viewers' offers of a direct connection.
  // Written to host.json only when off, so a file that never turned it off
  // stays as it was.
  bool direct_path = true;

  bool operator==(const HostConfig&) const = default;
};

inline constexpr std::string_view kConfigFolderName = "Lanternwick";
inline constexpr std::string_view kConfigFileName = "host.json";

// A record for a PC without settings: a new random key, the default name, no server.
HostConfig fresh_host_config();

// host.json's text: pretty JSON, two spaces per level, every member written, no
// line break after the final "}".
std::string host_config_json(const HostConfig& config);

// Reads host.json's text; the error says why the text is not a valid record.
// Never echoes the file's contents (they hold secrets).
Result<HostConfig> parse_host_config(std::string_view text);

// Loads the file at `path`, first removing the temp files that interrupted
// writes of earlier versions left beside it. A missing file gives a fresh record. A file that
// exists but cannot be used is moved aside to "<path>.invalid-<unix seconds>"
// (with a warning naming the reason) before a fresh record is returned, so that
// the next save cannot destroy the settings it held.
HostConfig load_host_config_from(const std::filesystem::path& path);

// Writes the record atomically (0600 file, folder created 0700 when missing).
Result<void> save_host_config_to(const std::filesystem::path& path, const HostConfig& config);

// The configuration folder under `base`: base/Lanternwick; when that does not
// exist, the first existing older folder (Pelliford, Ostrane, Gannetry) is renamed
// to it, or used in place when the rename fails. Creates nothing.
std::filesystem::path resolve_config_dir_in(const std::filesystem::path& base);

// The process's configuration folder, resolved once on first use under the roaming
// configuration base (the working folder when that cannot be found).
const std::filesystem::path& resolve_config_dir();

// resolve_config_dir() / "host.json".
std::filesystem::path host_config_path();

// The rendezvous server's data folder: "server" beside host.json. The host's
// embedded server and `lanternwick server` both use it, so the first of them to
// run takes over an older configuration folder for both.
std::filesystem::path server_data_dir();

// host.lock beside host.json: held by whatever runs the host (host/host_lock.h).
std::filesystem::path host_lock_path();

// The process-wide file: load never fails, save returns the system's error.
HostConfig load_host_config();
Result<void> save_host_config(const HostConfig& config);

// The default display name: COMPUTERNAME, else HOSTNAME (the first one set with
// valid UTF-8; an empty one ends the search), else /etc/hostname trimmed, else
// "Lanternwick PC".
std::string host_name();

// host_name() over given inputs (nullptr = variable not set).
std::string host_name_from(const char* computername, const char* hostname,
                           const std::filesystem::path& hostname_file);

}  // namespace lw::host
