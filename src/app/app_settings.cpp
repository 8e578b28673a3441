#include "app/app_settings.h"

#include "app/identity.h"

namespace lw::app {

AppSettings make_app_settings() {
  AppSettings s;
  s.product_name = std::string(kProductName);
  s.program_file_name = std::string(kProgramFileName);
  s.version_text = std::string(kVersionText);
  s.identifier = std::string(kIdentifier);
  s.windows.push_back(main_window_definition());
  s.frontend_dist = "../ui";
  return s;
}

}  // namespace lw::app
