// The configuration folder, loading and saving host.json, the default host name.
#include "host/config.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/clock.h"
#include "core/log.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "protocol/hashes.h"

namespace lw::host {

namespace fs = std::filesystem;

namespace {

// Folders of earlier versions of the program, taken over in this order.
constexpr std::array<std::string_view, 3> kOlderFolderNames = {"Pelliford", "Ostrane", "Gannetry"};

constexpr unsigned kConfigDirMode = 0700;   // host.json holds a password verifier
constexpr unsigned kConfigFileMode = 0600;  // and the TOTP key

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Moves an unusable host.json out of the way so a fresh record saved later cannot
// overwrite the settings it may still hold.
void set_aside(const fs::path& path, const std::string& reason) {
  auto log = lw::logger("ostrane_host");
  const auto stamp = std::to_string(lw::system_clock().unix_secs());
  fs::path aside = path.string() + ".invalid-" + stamp;
  for (int n = 2; path_exists(aside) && n < 1000; ++n) {
    aside = path.string() + ".invalid-" + stamp + "-" + std::to_string(n);
  }
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    log->error("{} cannot be used ({}) and could not be moved aside: {}; starting with new settings",
               path.string(), reason, ec.message());
    return;
  }
  log->warn("{} cannot be used ({}); kept as {} and starting with new settings", path.string(), reason,
            aside.string());
}

}  // namespace

HostConfig fresh_host_config() {
  HostConfig c;
  c.key = protocol::random_hex(32);
  c.name = host_name();
  return c;
}

HostConfig load_host_config_from(const fs::path& path) {
  // Copies of the record (the key and the password verifier among them) that
  // interrupted writes of earlier versions left.
  platform::remove_stale_temp_files(path);
  if (!path_exists(path)) return fresh_host_config();
  auto text = platform::read_file(path);
  auto config = text ? parse_host_config(*text) : Result<HostConfig>(fail(text.error()));
  if (config) return std::move(config).value();
  set_aside(path, config.error());
  return fresh_host_config();
}

Result<void> save_host_config_to(const fs::path& path, const HostConfig& config) {
  auto dir = path.parent_path();
  if (!dir.empty()) LW_TRY(platform::create_dirs(dir, kConfigDirMode));
  return platform::write_file_atomic(path, host_config_json(config), kConfigFileMode);
}

fs::path resolve_config_dir_in(const fs::path& base) {
  const fs::path candidate = base / kConfigFolderName;
  if (path_exists(candidate)) return candidate;
  for (auto old_name : kOlderFolderNames) {
    const fs::path old = base / old_name;
    std::error_code ec;
    if (!fs::is_directory(old, ec)) continue;
    fs::rename(old, candidate, ec);
    if (ec) {
      lw::logger("ostrane_host")->warn("could not rename {} to {}: {}; using it in place", old.string(),
                                       candidate.string(), ec.message());
      return old;
    }
    return candidate;
  }
  return candidate;
}

const fs::path& resolve_config_dir() {
  static const fs::path dir = [] {
    if (auto base = platform::roaming_config_base()) return resolve_config_dir_in(*base);
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return resolve_config_dir_in(ec ? fs::path(".") : cwd);
  }();
  return dir;
}

fs::path host_config_path() { return resolve_config_dir() / kConfigFileName; }

fs::path server_data_dir() { return resolve_config_dir() / "server"; }

fs::path host_lock_path() { return resolve_config_dir() / "host.lock"; }

HostConfig load_host_config() { return load_host_config_from(host_config_path()); }

Result<void> save_host_config(const HostConfig& config) { return save_host_config_to(host_config_path(), config); }

std::string host_name_from(const char* computername, const char* hostname, const fs::path& hostname_file) {
  auto usable = [](const char* v) { return v && utf8::is_valid(v); };
  const char* found = usable(computername) ? computername : usable(hostname) ? hostname : nullptr;
  if (found && *found) return found;
  auto text = platform::read_file(hostname_file);
  if (!text || !utf8::is_valid(*text)) return "Lanternwick PC";
  return std::string(utf8::trim(*text));
}

std::string host_name() {
  return host_name_from(std::getenv("COMPUTERNAME"), std::getenv("HOSTNAME"), "/etc/hostname");
}

}  // namespace lw::host
