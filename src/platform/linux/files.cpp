#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/random.h"

namespace lw::platform {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::string temp_name(const std::filesystem::path& target) {
  std::uint8_t bytes[6];
  system_random(bytes);
  static const char hex[] = "0123456789abcdef";
  std::string suffix;
  for (auto b : bytes) {
    suffix.push_back(hex[b >> 4]);
    suffix.push_back(hex[b & 15]);
  }
  return "." + target.filename().string() + ".tmp-" + suffix;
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
  auto tmp = dir / temp_name(target);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail("cannot create " + tmp.string() + ": " + errno_text(errno));
  // The umask may have narrowed the mode; the caller's bits are what counts.
  ::fchmod(fd, mode);
  auto cleanup = [&](std::string why) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("cannot write " + target.string() + ": " + why);
  };
  if (auto r = write_all(fd, bytes); !r) return cleanup(r.error());
  if (::fsync(fd) != 0) return cleanup(errno_text(errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("cannot write " + target.string() + ": " + errno_text(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("cannot replace " + target.string() + ": " + errno_text(err));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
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

}  // namespace lw::platform
