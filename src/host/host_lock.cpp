#include "host/host_lock.h"

#include "host/config.h"
#include "platform/files.h"

namespace lw::host {

Result<std::optional<platform::FileLock>> take_host_lock() {
  const auto path = host_lock_path();
  LW_TRY(platform::create_dirs(path.parent_path(), 0700));
  return platform::FileLock::try_take(path);
}

std::string host_lock_holder() { return platform::FileLock::describe_holder(host_lock_path()); }

}  // namespace lw::host
