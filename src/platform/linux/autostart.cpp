#include "platform/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"

namespace lw::platform {

namespace {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

std::filesystem::path default_autostart_dir() {
  auto base = roaming_config_base();
  if (!base) return {};
  return *base / "autostart";
}

Result<std::filesystem::path> running_program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error(ec.value()));
  return path;
}

std::string autostart_exec_line(const std::filesystem::path& program) {
  std::string out = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += "\" --background";
  // The key file format escapes a backslash itself once more.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string autostart_entry(const std::filesystem::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Lanternwick\n"
         "Comment=Lanternwick remote desktop, started at login\n"
         "Exec=" +
         autostart_exec_line(program) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool autostart_enabled(const std::filesystem::path& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  const auto file = dir / kAutostartFileName;
  if (!std::filesystem::is_regular_file(file, ec)) return false;
  return ::access(file.c_str(), R_OK) == 0;
}

Result<void> enable_autostart(const std::filesystem::path& dir, const std::filesystem::path& program) {
  if (dir.empty()) return fail("no folder for start at login (neither XDG_CONFIG_HOME nor HOME is set)");
  LW_TRY(create_dirs(dir, 0700));
  return write_file_atomic(dir / kAutostartFileName, autostart_entry(program), 0600);
}

Result<void> disable_autostart(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  const auto file = dir / kAutostartFileName;
  if (::unlink(file.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return fail(os_error(errno));
}

}  // namespace lw::platform
