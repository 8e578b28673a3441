#include "app/window_definition.h"

#include "app/identity.h"

namespace lw::app {

WindowDefinition main_window_definition() {
  WindowDefinition w;
  w.label = "main";
  w.page = "index.html";
  w.width = 880;
  w.height = 600;
  w.min_width = 420;
  w.min_height = 560;
  w.title = std::string(kProductName);
  w.visible = false;  // the shell shows it at the end of its setup unless --background
  return w;
}

}  // namespace lw::app
