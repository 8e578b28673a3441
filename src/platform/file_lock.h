// An advisory lock that one process holds on a file for as long as it runs,
// so that another can tell it is there.
#pragma once

#include <filesystem>
#include <optional>

#include "core/result.h"

namespace lw::platform {

class FileLock {
 public:
  // Takes the lock on `path` (created 0600 when missing) without waiting;
  // nullopt when another process holds it.
  static Result<std::optional<FileLock>> try_take(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace lw::platform
