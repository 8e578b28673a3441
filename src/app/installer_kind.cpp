#include "app/installer_kind.h"

#include <array>
#include <string>

namespace lw::app {
namespace {

constexpr std::string_view kPrefix = "LANTERNWICK_PACKAGE_KIND";  // 24 bytes before the kind
static_assert(kPrefix.size() == 24);

// Kept in the program file as one readable 27-byte text.
constexpr char kMarker[] = "LANTERNWICK_PACKAGE_KINDDEB";

constexpr std::array<std::pair<std::string_view, InstallerKind>, 5> kKinds{{
    {"DEB", InstallerKind::deb},
    {"RPM", InstallerKind::rpm},
    {"APP", InstallerKind::appimage},
    {"MSI", InstallerKind::msi},
    {"NSS", InstallerKind::nsis},
}};

}  // namespace

std::string_view installer_marker() { return {kMarker, sizeof kMarker - 1}; }

std::optional<InstallerKind> read_installer_kind(std::string_view marker) {
  if (marker.size() != kInstallerMarkerSize || marker.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  for (auto [letters, kind] : kKinds)
    if (marker.substr(kPrefix.size()) == letters) return kind;
  return std::nullopt;
}

std::string_view installer_kind_name(InstallerKind kind) {
  switch (kind) {
    case InstallerKind::deb: return "deb";
    case InstallerKind::rpm: return "rpm";
    case InstallerKind::appimage: return "appimage";
    case InstallerKind::msi: return "msi";
    case InstallerKind::nsis: return "nsis";
  }
  return "";
}

}  // namespace lw::app
