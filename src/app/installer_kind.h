// The marker in the program that says which kind of installer package it came in.
#pragma once

#include <optional>
#include <string_view>

namespace lw::app {

enum class InstallerKind { deb = 0, rpm = 1, appimage = 2, msi = 3, nsis = 4 };

inline constexpr std::size_t kInstallerMarkerSize = 27;

// The marker of this build: the fixed prefix, then "DEB".
std::string_view installer_marker();

// The kind a marker names: the prefix followed by "DEB", "RPM", "APP", "MSI" or
// "NSS", 27 bytes in all; nullopt for anything else.
std::optional<InstallerKind> read_installer_kind(std::string_view marker);
inline std::optional<InstallerKind> read_installer_kind() { return read_installer_kind(installer_marker()); }

// "deb", "rpm", "appimage", "msi", "nsis".
std::string_view installer_kind_name(InstallerKind kind);

}  // namespace lw::app
