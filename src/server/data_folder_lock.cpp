/*
 * Takes the data folder's lock file, and builds the error for a folder that another holder already
 * has.
 */
#include "server/data_folder_lock.h"

#include <string>

namespace lw::server {

namespace {
// The error text begins with this prefix, and data_folder_in_use recognises the error by it, so
// the two must stay in step.
constexpr std::string_view kInUse = "another server is running with the data folder ";
}  // namespace

Result<platform::FileLock> lock_data_folder(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kDataFolderLockName;
  LW_TRY_ASSIGN(auto taken, platform::FileLock::try_take(path));
  // An empty `taken` means another process holds the lock.
  if (taken) return std::move(*taken);
  const std::string holder = platform::FileLock::describe_holder(path);
  return fail(std::string(kInUse) + data_dir.string() + (holder.empty() ? "" : " (" + holder + ")") +
              "; one server runs per data folder");
}

bool data_folder_in_use(std::string_view error) { return error.starts_with(kInUse); }

}  // namespace lw::server
