// What the program tells its webview layer about itself: identity texts, the
// predefined windows and the security of its pages.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/window_definition.h"

namespace lw::app {

enum class PageIsolation { plain };  // pages call the program directly, no isolating page

struct PageSecurity {
  std::optional<std::string> content_security_policy;  // absent: pages are served as stored
  PageIsolation isolation = PageIsolation::plain;
  bool file_protocol = false;        // no protocol that reads the user's files
  bool freeze_prototype = false;     // page scripts may still extend Object.prototype
};

struct AppSettings {
  std::string product_name;
  std::string program_file_name;
  std::string version_text;
  std::string identifier;  // names the per-user data folder of the pages' storage
  std::vector<WindowDefinition> windows;
  PageSecurity security;
  bool inject_global_script = true;  // every page gets the bridge before its own scripts
  std::string frontend_dist;         // where the embedded pages come from, relative to src/app
};

AppSettings make_app_settings();

}  // namespace lw::app
