// The per-user runtime folder, for files that live only while the user's
// programs run (locks, sockets).
#pragma once

#include <filesystem>

#include "core/result.h"

namespace lw::platform {

// $XDG_RUNTIME_DIR when set and private to the user, else a private folder
// "lanternwick-<uid>" in the temporary folder (created 0700).
Result<std::filesystem::path> user_runtime_dir();

}  // namespace lw::platform
