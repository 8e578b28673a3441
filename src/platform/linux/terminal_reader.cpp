#include "platform/terminal_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace lw::platform {

namespace {

// How long a reader in the background waits before it looks again whether it
// is in front (a terminal tells no one when its foreground changes).
constexpr int kLookAgainMs = 200;

// Where this program stands on standard input's terminal. In the background a
// read would stop the program, or fail with EIO while SIGTTIN is ignored. A
// terminal that is not (or no longer) its controlling one, where tcgetpgrp
// fails, belongs to another session whose shell reads it: never read there.
enum class Place { Front, Back, NotOwn };
Place place() {
  const pid_t front = ::tcgetpgrp(STDIN_FILENO);
  if (front < 0) return Place::NotOwn;
  return front == ::getpgrp() ? Place::Front : Place::Back;
}

class LinuxTerminalReader final : public TerminalReader {
 public:
  explicit LinuxTerminalReader(int wake) : wake_(wake) {}
  ~LinuxTerminalReader() override { ::close(wake_); }

  Status next_line(std::string& line, std::size_t max_line) override {
    for (;;) {
      if (auto end = pending_.find('\n'); end != std::string::npos && end <= max_line) {
        line.assign(pending_, 0, end);
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Status::Line;
      }
      if (pending_.size() >= max_line || (ended_ && !pending_.empty())) {
        const std::size_t n = std::min(pending_.size(), max_line);
        line.assign(pending_, 0, n);
        pending_.erase(0, n);
        return Status::Line;
      }
      if (ended_) return Status::End;

      const Place now = place();
      if (now == Place::NotOwn) return Status::End;
      const bool front = now == Place::Front;
      std::array<pollfd, 2> fds{pollfd{wake_, POLLIN, 0}, pollfd{STDIN_FILENO, POLLIN, 0}};
      const int n = ::poll(fds.data(), front ? 2 : 1, front ? -1 : kLookAgainMs);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Status::End;
      if (fds[0].revents != 0) return Status::Stopped;
      if (!front || fds[1].revents == 0) continue;
      if (fds[1].revents & POLLNVAL) return Status::End;
      if (place() != Place::Front) continue;  // sent to the background while waiting
      if (auto status = read_more((fds[1].revents & POLLHUP) != 0)) return *status;
    }
  }

  void stop() override {
    const std::uint64_t one = 1;
    // Never read back: every later poll finds it set.
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

 private:
  // One read of what the terminal holds; a status when reading ends.
  std::optional<Status> read_more(bool hung_up) {
    std::array<char, 4096> buffer{};
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n > 0) {
      pending_.append(buffer.data(), static_cast<std::size_t>(n));
      return std::nullopt;
    }
    if (n == 0) {
      ended_ = true;
      return std::nullopt;
    }
    if (errno == EINTR) return std::nullopt;
    // EIO: in the background after all (or its terminal has gone, which the
    // hang-up tells); EAGAIN: someone else made the input non-blocking. Not
    // now: wait a moment rather than spin on a ready input that cannot be read.
    if ((errno == EIO && !hung_up) || errno == EAGAIN) {
      pollfd wake{wake_, POLLIN, 0};
      if (::poll(&wake, 1, kLookAgainMs) > 0) return Status::Stopped;
      return std::nullopt;
    }
    ended_ = true;
    return std::nullopt;
  }

  int wake_;  // an eventfd of this reader's own, set by stop()
  std::string pending_;  // read but not yet given as a line
  bool ended_ = false;
};

}  // namespace

Result<std::unique_ptr<TerminalReader>> open_terminal_reader() {
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return fail(std::strerror(errno));
  return std::unique_ptr<TerminalReader>(std::make_unique<LinuxTerminalReader>(wake));
}

}  // namespace lw::platform
