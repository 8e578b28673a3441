// The fixed description of the desktop application, built once at start and
// handed to the webview layer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/access.h"
#include "app/app_icon.h"
#include "app/app_settings.h"
#include "app/identity.h"
#include "app/page_assets.h"

namespace lw::app {

struct AppContext {
  AppSettings settings;
  AppIdentity identity;
  std::optional<IconImage> default_icon;  // absent only when the built-in icon does not decode
  AccessAuthority authority;
  PageAssetStore page_assets;
  // Scripts every page runs at document start, after the webview layer's own
  // bridge and before the scripts of the window's creator; none of our own.
  std::vector<std::string> page_scripts;
};

// Builds the whole record in one pass. Fails only when a constant does not
// parse (the version, a window label pattern): a fault of the build, fatal at start.
Result<AppContext> build_app_context(PageAssetStore pages);

}  // namespace lw::app
