#include "screen/input_backends.h"

#include "core/log.h"

namespace lw::screen {

InputBackends open_input_backends(const std::string& display) {
  auto log = lw::logger("ostrane_host::input");
  InputBackends backends;
  if (auto injector = platform::open_input_injector(display)) {
    backends.injector = std::move(injector).value();
  } else {
    log->warn("input injection is unavailable: {}", injector.error());
  }
  if (auto clipboard = platform::open_clipboard(display)) {
    backends.clipboard = std::move(clipboard).value();
  } else {
    log->warn("the clipboard is unavailable: {}", clipboard.error());
  }
  return backends;
}

}  // namespace lw::screen
