// Whole-file writes that never leave a half-written target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lw::platform {

// Writes `bytes` to the temp file ".<name>.tmp" beside `target` (with `mode`),
// fsyncs it, renames it over `target` and fsyncs the folder. On failure the
// target is untouched and the temp file removed. The temp file's name is fixed,
// so a crash leaves at most one, which the next write takes over; writers of
// the same target, in this process or another, take turns on it.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               unsigned mode = 0644);

// Removes the temp files of `target` that earlier versions left behind
// (".<name>.tmp-<random>", one per interrupted write). Returns how many went.
std::size_t remove_stale_temp_files(const std::filesystem::path& target);

// Creates the folder (and parents) when missing; `mode` applies to folders made here.
Result<void> create_dirs(const std::filesystem::path& dir, unsigned mode = 0755);

// The bytes that an unprivileged writer may still use on the file system that
// holds `path`.
Result<std::uint64_t> free_bytes(const std::filesystem::path& path);

// Sets the permission bits of an existing file or folder.
Result<void> set_mode(const std::filesystem::path& path, unsigned mode);

Result<std::string> read_file(const std::filesystem::path& path);

// Opens `path` for writing, created when missing, for its owner alone (0600):
// an existing file of a wider mode is narrowed. Appends to it, or empties it
// first. The caller closes the stream.
enum class WriteAt { end, start_empty };
Result<std::FILE*> open_owner_only(const std::filesystem::path& path, WriteAt at);

}  // namespace lw::platform
