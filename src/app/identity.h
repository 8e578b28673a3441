// Who this application is: the texts of its settings and the identity derived from them.
#pragma once

#include <string>
#include <string_view>

#include "app/semantic_version.h"
#include "core/version.h"

namespace lw::app {

inline constexpr std::string_view kProductName = "Lanternwick";
inline constexpr std::string_view kProgramFileName = "Lanternwick";
inline constexpr std::string_view kVersionText = lw::kVersion;
inline constexpr std::string_view kIdentifier = "app.ostrane.desktop";
inline constexpr std::string_view kDescription = "Lanternwick remote desktop app (host + viewer)";
inline constexpr std::string_view kPackageName = "ostrane-desktop";

struct AppIdentity {
  std::string name;
  SemanticVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// The identity with kVersionText parsed; fails only if that constant is not a valid version.
Result<AppIdentity> make_identity();

// The main window's title once the program is set up: "Lanternwick 0.6.5".
std::string main_window_title(const AppIdentity& identity);

}  // namespace lw::app
