#include "desktop/tray_actions.h"

namespace lw::desktop {

void on_tray_item(WindowHost& windows, std::string_view id) {
  if (id == kTrayShowId) {
    windows.show_main();
  } else if (id == kTrayQuitId) {
    windows.show_main();
    windows.emit("request-quit", "null");
  }
}

}  // namespace lw::desktop
