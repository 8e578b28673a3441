#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include "platform/linux/child_signals.h"

namespace lw::platform {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

class FdLineReader final : public LineReader {
 public:
  explicit FdLineReader(int fd) : fd_(fd) {}
  ~FdLineReader() override { ::close(fd_); }

  Status read_line(std::string& line, std::size_t max_line) override {
    line.clear();
    bool any = false;  // bytes of this line seen, also those dropped beyond max_line
    while (true) {
      while (pos_ < len_) {
        char c = buffer_[pos_++];
        if (c == '\n') {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          return Status::Line;
        }
        any = true;
        if (line.size() < max_line) line.push_back(c);
      }
      if (eof_) return any ? Status::Line : Status::End;  // the last line may end without a line feed
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Status::Failed;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      eof_ = n == 0;
    }
  }

 private:
  int fd_;
  std::array<char, 8192> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, int error_fd) : pid_(pid), error_fd_(error_fd) {}
  ~LinuxChild() override {
    terminate_and_wait();
    if (error_fd_ >= 0) ::close(error_fd_);
  }

  int pid() const override { return pid_; }

  std::unique_ptr<LineReader> take_error_output() override {
    if (error_fd_ < 0) return nullptr;
    return std::make_unique<FdLineReader>(std::exchange(error_fd_, -1));
  }

  void terminate_and_wait() override {
    std::lock_guard lock(mu_);
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);  // the child leads its own group
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  int error_fd_;
  std::mutex mu_;
  bool reaped_ = false;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> spawn_with_error_output(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args) {
  // Everything the child needs is prepared before fork: after it, only calls
  // that are safe in a copy of a threaded process are made.
  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return fail(errno_text(errno));
  int exec_report[2];  // closed by a successful exec; carries errno otherwise
  if (::pipe2(exec_report, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(error_pipe[0]);
    ::close(error_pipe[1]);
    return fail(errno_text(err));
  }
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    int err = errno;
    for (int fd : {error_pipe[0], error_pipe[1], exec_report[0], exec_report[1]}) ::close(fd);
    return fail(errno_text(err));
  }
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the parent may block stop signals
    restore_default_signals_in_child();
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(error_pipe[1], 2);
    ::execv(argv[0], argv.data());
    int err = errno;
    [[maybe_unused]] auto n = ::write(exec_report[1], &err, sizeof err);
    ::_exit(127);
  }
  int fork_errno = errno;
  ::close(null_fd);
  ::close(error_pipe[1]);
  ::close(exec_report[1]);
  if (pid < 0) {
    ::close(error_pipe[0]);
    ::close(exec_report[0]);
    return fail(errno_text(fork_errno));
  }
  ::setpgid(pid, pid);  // also from here, so the group exists before anyone signals it
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_report[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(exec_report[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(error_pipe[0]);
    return fail(errno_text(exec_errno));
  }
  return std::unique_ptr<ChildProcess>(std::make_unique<LinuxChild>(pid, error_pipe[0]));
}

std::optional<std::filesystem::path> own_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace lw::platform
