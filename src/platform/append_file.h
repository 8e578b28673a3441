// A file that is only ever added to, one whole record at a time (a journal):
// an append either lands whole or is taken back, so a full disk or a failing
// write never leaves part of a record behind it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace lw::platform {

class AppendFile {
 public:
  // Opens `path` for appending (and reading its end), created when missing,
  // for its owner alone (0600; an existing file of a wider mode is narrowed).
  // Never empties it.
  static Result<AppendFile> open(const std::filesystem::path& path);
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  ~AppendFile();

  // Writes `bytes` at the end of the file. When they cannot all be written,
  // the file is cut back to where this append began and the error returned;
  // the error says so too when even that cut failed.
  Result<void> append(std::string_view bytes);

  // The file's last byte, none when it is empty.
  Result<std::optional<char>> last_byte() const;

  // Its length now.
  Result<std::uint64_t> size() const;

 private:
  explicit AppendFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace lw::platform
