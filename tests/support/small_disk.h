// A small disk that only the programs a test starts on it can see: a tmpfs
// mounted on a folder inside a mount namespace of its own, held open by a
// sleeping process, so the files outlive each program run on it and the
// machine's own mounts never change. The test reaches the files through the
// holder's view (/proc/<pid>/root), fills the disk and frees it again.
// Needs root (mounting); tests skip when it cannot be made.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace lw::test {

class SmallDisk {
 public:
  // Mounts `size_kib` KiB on `dir` (an existing folder) in a new namespace.
  SmallDisk(std::filesystem::path dir, std::size_t size_kib);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Empty when the disk is there; otherwise why not (for GTEST_SKIP).
  const std::string& failure() const { return failure_; }

  // Where a path under `dir` is, as this test sees it.
  std::filesystem::path view(const std::filesystem::path& path) const;

  // Runs `program` in the disk's namespace (same pid, so signals go to it).
  std::unique_ptr<Process> run(const std::string& program, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env = {}) const;

  // Takes every free byte with a filler file; free() removes it. Returns the
  // bytes taken.
  std::size_t fill();
  void free();

  // Makes `folder` on the disk read-only (for everyone, root too: a
  // read-only bind mount over it, so files a program has open already stay
  // writable, as when a folder's permissions change under a running program)
  // or writable again. False when the mount failed; its error is in `why`.
  bool set_read_only(const std::filesystem::path& folder, bool read_only, std::string* why = nullptr);

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Process> holder_;
  std::string failure_;
};

}  // namespace lw::test
