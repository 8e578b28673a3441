#include "host/host_lock.h"

#include "core/log.h"
#include "host/config.h"
#include "platform/files.h"

namespace lw::host {

Result<std::optional<platform::FileLock>> take_host_lock() {
  const auto path = host_lock_path();
  LW_TRY(platform::create_dirs(path.parent_path(), 0700));
  return platform::FileLock::try_take(path);
}

std::string host_lock_holder() {
  auto holder = platform::FileLock::holder(host_lock_path());
  if (!holder) return {};
  std::string text = "process " + std::to_string(holder->pid);
  if (!holder->command.empty()) text += ": " + lw::printable(holder->command);
  return text;
}

}  // namespace lw::host
