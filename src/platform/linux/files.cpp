#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace lw::platform {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::filesystem::path temp_path(const std::filesystem::path& dir, const std::filesystem::path& target) {
  return dir / ("." + target.filename().string() + ".tmp");
}

// Opens the temp file and takes its lock, so that two writers of one target
// take turns. A writer that waited may find that the file it locked was
// renamed into place meanwhile; it then opens the temp name afresh.
Result<int> open_locked_temp(const std::filesystem::path& tmp, unsigned mode) {
  for (;;) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fail("cannot create " + tmp.string() + ": " + errno_text(errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail("cannot lock " + tmp.string() + ": " + errno_text(err));
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::lstat(tmp.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    ::close(fd);
  }
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const auto tmp = temp_path(dir, target);
  LW_TRY_ASSIGN(int fd, open_locked_temp(tmp, mode));
  // Removed while still locked: no other writer is using the name then.
  auto cleanup = [&](std::string why) {
    ::unlink(tmp.c_str());
    ::close(fd);
    return fail("cannot write " + target.string() + ": " + why);
  };
  // A file left by a crash may be longer, and the umask may have narrowed the
  // mode; the caller's bits are what counts.
  if (::ftruncate(fd, 0) != 0) return cleanup(errno_text(errno));
  ::fchmod(fd, mode);
  if (auto r = write_all(fd, bytes); !r) return cleanup(r.error());
  if (::fsync(fd) != 0) return cleanup(errno_text(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    ::close(fd);
    return fail("cannot replace " + target.string() + ": " + errno_text(err));
  }
  ::close(fd);  // lets a waiting writer go on
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::size_t remove_stale_temp_files(const std::filesystem::path& target) {
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = "." + target.filename().string() + ".tmp-";
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::error_code gone;
    if (std::filesystem::remove(it->path(), gone)) ++removed;
  }
  return removed;
}

Result<void> create_dirs(const std::filesystem::path& dir, unsigned mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (!dir.parent_path().empty() && dir.parent_path() != dir) {
    LW_TRY(create_dirs(dir.parent_path(), 0755));
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return fail("cannot create folder " + dir.string() + ": " + errno_text(errno));
  }
  ::chmod(dir.c_str(), mode);
  return {};
}

Result<std::uint64_t> free_bytes(const std::filesystem::path& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) {
    return fail("cannot read the free space of " + path.string() + ": " + errno_text(errno));
  }
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

Result<void> set_mode(const std::filesystem::path& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) return fail("cannot set mode of " + path.string() + ": " + errno_text(errno));
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string() + ": " + errno_text(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path.string());
  return ss.str();
}

Result<std::FILE*> open_owner_only(const std::filesystem::path& path, WriteAt at) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (at == WriteAt::end ? O_APPEND : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return fail("cannot open " + path.string() + ": " + errno_text(errno));
  // The mode given to open counts only for a new file (and the umask may take
  // from it); an older file may have been made wider.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("cannot make " + path.string() + " private: " + errno_text(err));
  }
  std::FILE* f = ::fdopen(fd, at == WriteAt::end ? "a" : "w");
  if (!f) {
    const int err = errno;
    ::close(fd);
    return fail("cannot open " + path.string() + ": " + errno_text(err));
  }
  return f;
}

}  // namespace lw::platform
