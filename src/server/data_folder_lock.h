// server.lock in the server's data folder. A server holds it from before it
// reads anything there until after its last write: two servers on one folder
// would each write their own table of known hosts over the other's, and both
// append to one audit log.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "platform/file_lock.h"

namespace lw::server {

inline constexpr std::string_view kDataFolderLockName = "server.lock";

// Takes server.lock in `data_dir`, an existing folder, without waiting. When
// another process holds it, the error names the folder and, where it can be
// told, that process.
Result<platform::FileLock> lock_data_folder(const std::filesystem::path& data_dir);

// Whether `error` is lock_data_folder's for a folder that another server holds
// (the command line then names its way out).
bool data_folder_in_use(std::string_view error);

}  // namespace lw::server
