// Where a desktop runtime under test starts: a settings folder of its own, the
// test pattern for a screen, no display, and a host.json of the test's making.
#pragma once

#include <stdlib.h>

#include "core/result.h"
#include "host/config.h"
#include "support/temp_dir.h"

namespace lw::test {

// Points this process's settings at `home` and stores `stored` there.
inline Result<void> headless_home(const TempDir& home, const host::HostConfig& stored) {
  ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  ::setenv("OSTRANE_TEST_PATTERN", "1", 1);
  ::unsetenv("DISPLAY");
  return host::save_host_config_to(host::host_config_path(), stored);
}

}  // namespace lw::test
