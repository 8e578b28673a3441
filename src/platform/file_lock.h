// An advisory lock that one process holds on a file for as long as it runs,
// so that another can tell it is there (and which process it is).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace lw::platform {

// The process that holds a lock, as it wrote itself into the file.
struct LockHolder {
  int pid = 0;
  std::string command;  // its command line, words joined by spaces; empty when unreadable
};

class FileLock {
 public:
  // Takes the lock on `path` (created 0600 when missing) without waiting and
  // writes this process's id into the file; nullopt when another process holds it.
  static Result<std::optional<FileLock>> try_take(const std::filesystem::path& path);

  // The holder named in `path`, when that process still runs. Only meaningful
  // after try_take found the lock held: a holder that has just taken it may not
  // have written itself yet.
  static std::optional<LockHolder> holder(const std::filesystem::path& path);
  // That holder as "process 1234: lanternwick host", for a message that names
  // it; empty when it cannot be told.
  static std::string describe_holder(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace lw::platform
