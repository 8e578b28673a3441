// A file opened for reading at any offset. It stays the file that was opened
// whatever its name comes to point to, so a reader can tell whether two names
// it opened while a writer renamed them are one and the same file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/result.h"

namespace lw::platform {

class FileReader {
 public:
  static Result<FileReader> open(const std::filesystem::path& path);
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  ~FileReader();

  // Its length now.
  Result<std::uint64_t> size() const;
  // Reads into `into` from `offset`: all of it, or less only where the file ends.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<char> into) const;
  bool same_file_as(const FileReader& other) const;

 private:
  FileReader(int fd, std::uint64_t device, std::uint64_t inode) : fd_(fd), device_(device), inode_(inode) {}
  int fd_ = -1;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

}  // namespace lw::platform
