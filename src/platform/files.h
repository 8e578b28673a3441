// Whole-file writes that never leave a half-written target.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lw::platform {

// Writes `bytes` to a temp file created exclusively in the same folder (with
// `mode`), fsyncs it, renames it over `target` and fsyncs the folder. On failure
// the target is untouched and the temp file removed.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               unsigned mode = 0644);

// Creates the folder (and parents) when missing; `mode` applies to folders made here.
Result<void> create_dirs(const std::filesystem::path& dir, unsigned mode = 0755);

// Sets the permission bits of an existing file or folder.
Result<void> set_mode(const std::filesystem::path& path, unsigned mode);

Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace lw::platform
