// Start at login: an XDG autostart entry ("<config>/autostart/lanternwick.desktop")
// that starts this program with " --background" when the user logs in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lw::platform {

inline constexpr std::string_view kAutostartFileName = "lanternwick.desktop";

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart; empty when neither resolves.
std::filesystem::path default_autostart_dir();

// The running program's full path (/proc/self/exe); the error is the system's text.
Result<std::filesystem::path> running_program_path();

// The entry's Exec value: the program path quoted as desktop entries require
// (backslash before " ` $ \, "%" doubled), then " --background".
std::string autostart_exec_line(const std::filesystem::path& program);

// The whole entry's text for `program`.
std::string autostart_entry(const std::filesystem::path& program);

// True when the entry exists as a regular file that can be read.
bool autostart_enabled(const std::filesystem::path& dir);

// Writes (or replaces) the entry, creating the folder when missing.
Result<void> enable_autostart(const std::filesystem::path& dir, const std::filesystem::path& program);

// Removes the entry. Success only when it is gone afterwards: a missing entry
// (or folder) is success, every other failure is the system's text.
Result<void> disable_autostart(const std::filesystem::path& dir);

}  // namespace lw::platform
