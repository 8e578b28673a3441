#include "app/identity.h"

namespace lw::app {

Result<AppIdentity> make_identity() {
  auto version = parse_semantic_version(kVersionText);
  if (!version) return fail("application version: " + version.error());
  return AppIdentity{std::string(kProductName), std::move(*version), "", kDescription, kPackageName};
}

std::string main_window_title(const AppIdentity& identity) {
  return identity.name + " " + to_string(identity.version);
}

}  // namespace lw::app
