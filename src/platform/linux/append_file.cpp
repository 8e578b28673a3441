#include "platform/append_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace lw::platform {

namespace {
std::string errno_text(int err) { return std::strerror(err); }
}  // namespace

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot open " + path.string() + ": " + errno_text(errno));
  // The mode given to open counts only for a new file (and the umask may take
  // from it); an older file may have been made wider.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("cannot make " + path.string() + " private: " + errno_text(err));
  }
  return AppendFile(fd, path);
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> AppendFile::append(std::string_view bytes) {
  // This process is the file's one writer, so its end now is where the
  // append begins.
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(errno_text(errno));
  const off_t begin = st.st_size;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing is a full disk by another name.
    const int err = n < 0 ? errno : ENOSPC;
    if (rest.size() == bytes.size()) return fail(errno_text(err));  // nothing of it landed
    if (::ftruncate(fd_, begin) != 0) {
      return fail(errno_text(err) + "; cutting back the part written failed too: " + errno_text(errno));
    }
    return fail(errno_text(err));
  }
  return {};
}

Result<std::uint64_t> AppendFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail("cannot read " + path_.string() + ": " + errno_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::optional<char>> AppendFile::last_byte() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail("cannot read " + path_.string() + ": " + errno_text(errno));
  if (st.st_size == 0) return std::optional<char>();
  char c = 0;
  for (;;) {
    const ssize_t n = ::pread(fd_, &c, 1, st.st_size - 1);
    if (n == 1) return std::optional<char>(c);
    if (n < 0 && errno == EINTR) continue;
    return fail("cannot read " + path_.string() + ": " + errno_text(n < 0 ? errno : EIO));
  }
}

}  // namespace lw::platform
