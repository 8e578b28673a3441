#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "core/log.h"

namespace lw::platform {

namespace {

constexpr std::size_t kMaxCommand = 200;

// Up to `max` bytes of a small file; empty when it cannot be read.
std::string read_small(const std::filesystem::path& path, std::size_t max) {
  std::ifstream in(path, std::ios::binary);
  std::string text(max, '\0');
  in.read(text.data(), static_cast<std::streamsize>(max));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

Result<std::optional<FileLock>> FileLock::try_take(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot open " + path.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<FileLock>();
    return fail("cannot lock " + path.string() + ": " + std::strerror(err));
  }
  // Who holds it, for the message of a process that finds it held; the lock
  // itself does not depend on it, so a failed write is ignored.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return std::optional<FileLock>(FileLock(fd));
}

std::optional<LockHolder> FileLock::holder(const std::filesystem::path& path) {
  const std::string text = read_small(path, 32);
  LockHolder found;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), found.pid);
  if (ec != std::errc() || found.pid <= 0 || end == text.data() + text.size() || *end != '\n') return std::nullopt;
  const std::filesystem::path proc = "/proc/" + std::to_string(found.pid);
  std::error_code gone;
  if (!std::filesystem::exists(proc, gone)) return std::nullopt;
  // The words of the command line, NUL-separated; the program by its file name.
  std::string raw = read_small(proc / "cmdline", 4096);
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  if (auto first_end = raw.find('\0'); !raw.empty()) {
    const std::string program = raw.substr(0, first_end);
    raw = std::filesystem::path(program).filename().string() +
          (first_end == std::string::npos ? std::string() : raw.substr(first_end));
  }
  for (char& c : raw)
    if (c == '\0') c = ' ';
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (raw.size() > kMaxCommand) raw = raw.substr(0, kMaxCommand) + "...";
  found.command = std::move(raw);
  return found;
}

std::string FileLock::describe_holder(const std::filesystem::path& path) {
  auto found = holder(path);
  if (!found) return {};
  std::string text = "process " + std::to_string(found->pid);
  if (!found->command.empty()) text += ": " + lw::printable(found->command);
  return text;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing gives the lock back
}

}  // namespace lw::platform
