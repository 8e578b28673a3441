/*
 * Runs a program on a pseudo terminal as a job under a session leader. The constructor opens the
 * pty and forks a leader that takes the terminal as its controlling terminal. The leader then
 * forks the job into a process group or session of its own. The test talks to the leader through
 * two pipes: one-byte commands go out on control, and fixed-size reports come back on reports (the
 * job's pid, foreground results and the exit status). Output read from the master accumulates in
 * shown_, which wait_line, wait_shown and read_until scan, and closing control makes the leader
 * kill the job and exit.
 */
#include "support/terminal_job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/exec_args.h"

namespace lw::test {

namespace {

// Restores default handling, undoing the SIGTTOU ignore and any other dispositions the job
// inherits.
void set_default(int sig) { ::signal(sig, SIG_DFL); }

// The session leader's part, in a child of a process that may run threads:
// only calls that are safe after fork. It takes the terminal as the session's
// controlling terminal, starts the job in a process group of its own (placed
// before the job runs, as a shell does) or a session of its own, then does
// what `control` asks until the job has ended, reporting on `reports`.
[[noreturn]] void lead_session(int slave, int control, int reports, TerminalJob::Start start, char* const* argv,
                               char* const* envp) {
  const bool own_session = start == TerminalJob::Start::OwnSession;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGTTOU, SIG_IGN);  // it hands the terminal over from the background too
  ::setsid();
  ::ioctl(slave, TIOCSCTTY, 0);
  // The go pipe holds the job back until the leader has placed it in its group and, for
  // Foreground, handed it the terminal, so the program never runs before that.
  int go[2];
  if (::pipe(go) != 0) ::_exit(126);
  const pid_t job = ::fork();
  // The job's side: default dispositions and an empty signal mask, replacing what it inherited
  // from the leader and from the thread that forked.
  if (job == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int sig : {SIGTTOU, SIGTTIN, SIGTSTP, SIGPIPE, SIGHUP, SIGINT, SIGTERM}) set_default(sig);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (own_session) ::setsid();
    else ::setpgid(0, 0);
    char placed;
    ::close(go[1]);
    // If the leader ends before writing, read returns 0 and the job exits with 126 without running
    // the program.
    if (::read(go[0], &placed, 1) != 1) ::_exit(126);
    // The terminal's slave end becomes the job's stdin, stdout and stderr.
    for (int fd : {0, 1, 2}) ::dup2(slave, fd);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  // Both the job and the leader call setpgid, so the group exists before tcsetpgrp below,
  // whichever process runs first.
  if (!own_session) ::setpgid(job, job);  // (a group leader could not start a session)
  // Only a Foreground start hands the terminal over; otherwise the leader's own group stays in the
  // foreground.
  if (start == TerminalJob::Start::Foreground) ::tcsetpgrp(slave, job);
  [[maybe_unused]] auto placed = ::write(go[1], "g", 1);
  ::close(go[0]);
  ::close(go[1]);
  // Each report is a single write of one fixed-size struct, so the reading side gets it whole.
  auto report = [&](char kind, int value) {
    struct {
      char kind;
      int value;
    } r{kind, value};
    [[maybe_unused]] auto n = ::write(reports, &r, sizeof r);
  };
  // The first report is always the job's pid, which the constructor waits for.
  report('p', job);
  bool control_open = true;
  for (;;) {
    int status = 0;
    // Checks for the job's end on every pass, reports the raw wait status and exits, which ends
    // the reports.
    if (::waitpid(job, &status, WNOHANG) == job) {
      report('x', status);
      ::_exit(0);
    }
    pollfd p{control_open ? control : -1, POLLIN, 0};  // a closed control leaves a 50 ms wait
    // Nothing within 50 ms, or a poll error, goes back to checking the job.
    if (::poll(&p, 1, 50) <= 0) continue;
    char command = 0;
    if (::read(control, &command, 1) != 1) {  // the test has let go: so does the job
      control_open = false;
      ::kill(-job, SIGKILL);
      continue;
    }
    // 'f' is the only command acted on: the job's group gets the terminal and a SIGCONT, and the
    // report carries tcsetpgrp's errno, or 0 on success; any other byte is ignored.
    if (command == 'f') {
      const int failed = ::tcsetpgrp(slave, job) == 0 ? 0 : errno;
      ::kill(-job, SIGCONT);
      report('f', failed);
    }
  }
}

}  // namespace

TerminalJob::TerminalJob(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, Options options) {
  // O_NOCTTY keeps the test process from taking the pty as its controlling terminal; only the
  // leader does so, with TIOCSCTTY.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  std::array<char, 128> name{};
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
      ::ptsname_r(master_, name.data(), name.size()) != 0)
    throw std::runtime_error("no pseudo terminal");
  slave_ = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) throw std::runtime_error("cannot open the terminal's other end");
  if (options.tostop) {
    termios t{};
    ::tcgetattr(slave_, &t);
    // TOSTOP makes a background job that writes to the terminal stop with SIGTTOU.
    t.c_lflag |= TOSTOP;
    ::tcsetattr(slave_, TCSANOW, &t);
  }

  // Everything the children need is made before fork.
  ExecArgs exec(program, args, env);

  int control[2], reports[2];
  // Close-on-exec keeps both pipes out of the job's execve; the leader never executes a program.
  if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(reports, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  leader_ = ::fork();
  if (leader_ == 0) {
    ::close(control[1]);
    ::close(reports[0]);
    // lead_session never returns, so the child never reaches the code below.
    lead_session(slave_, control[0], reports[1], options.start, exec.argv(), exec.envp());
  }
  ::close(control[0]);
  ::close(reports[1]);
  control_ = control[1];
  reports_ = reports[0];
  Report started{};
  // Waits up to 10 s for the pid report and throws when it does not come or is not 'p'.
  if (!read_report(started, std::chrono::seconds(10)) || started.kind != 'p')
    throw std::runtime_error("the session leader did not start the job");
  // The job's pid is also its process group id, since it was made group or session leader.
  job_ = started.value;
}

TerminalJob::~TerminalJob() {
  // Kills the job's whole group unless wait_exit has already seen it end.
  if (job_ > 0 && !exited_) ::kill(-job_, SIGKILL);
  if (control_ >= 0) ::close(control_);  // the leader kills the job too, reaps it and ends
  // Reaps the leader, which ends only after reaping the job.
  if (leader_ > 0) ::waitpid(leader_, nullptr, 0);
  for (int fd : {reports_, slave_, master_})
    if (fd >= 0) ::close(fd);
}

bool TerminalJob::read_report(Report& report, std::chrono::milliseconds timeout) {
  pollfd p{reports_, POLLIN, 0};
  // Returns false when nothing arrives in time or the read is short.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  return ::read(reports_, &report, sizeof report) == static_cast<ssize_t>(sizeof report);
}

void TerminalJob::read_terminal(std::chrono::milliseconds timeout) {
  pollfd p{master_, POLLIN, 0};
  // Reads at most one 4 KiB chunk per call; a timeout or error leaves shown_ unchanged.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return;
  std::array<char, 4096> buffer{};
  const ssize_t n = ::read(master_, buffer.data(), buffer.size());
  if (n > 0) shown_.append(buffer.data(), static_cast<std::size_t>(n));
}

std::vector<std::string> TerminalJob::wait_line(const std::regex& re, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Scans only complete lines from next_, so each line is matched at most once across calls and
    // a partial line waits for its newline. For example, shown_ "ab\r\ncd" with next_ 0 tests
    // "ab", sets next_ to 4 and leaves "cd" for later.
    for (auto end = shown_.find('\n', next_); end != std::string::npos; end = shown_.find('\n', next_)) {
      std::string line = shown_.substr(next_, end - next_);
      next_ = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();  // the terminal's line end
      if (std::smatch m; std::regex_search(line, m, re)) return {m.begin(), m.end()};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    // Reads in slices of at most 100 ms so the deadline is checked again after each one.
    read_terminal(std::min(left, std::chrono::milliseconds(100)));
  }
}

bool TerminalJob::wait_shown(const std::string& text, std::chrono::milliseconds timeout) {
  // Searches all of shown_, including lines that wait_line has already consumed.
  for (auto deadline = std::chrono::steady_clock::now() + timeout; shown_.find(text) == std::string::npos;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    read_terminal(std::min(left, std::chrono::milliseconds(100)));
  }
  return true;
}

bool TerminalJob::read_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout; !done();) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    read_terminal(std::min(left, std::chrono::milliseconds(20)));
  }
  return true;
}

// Bytes written to the master reach the job as typed input; a failed write ends it without
// reporting.
void TerminalJob::type(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(master_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Reads the slave end itself, competing with the job for input, until `lines` newlines have been
// collected or the time is up, and returns what it has either way.
std::string TerminalJob::read_typed(std::size_t lines, std::chrono::milliseconds timeout) {
  std::string typed;
  for (auto deadline = std::chrono::steady_clock::now() + timeout;
       static_cast<std::size_t>(std::count(typed.begin(), typed.end(), '\n')) < lines &&
       std::chrono::steady_clock::now() < deadline;) {
    read_terminal(std::chrono::milliseconds(0));  // what the job writes meanwhile
    pollfd p{slave_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    std::array<char, 4096> buffer{};
    const ssize_t n = ::read(slave_, buffer.data(), buffer.size());
    if (n > 0) typed.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return typed;
}

bool TerminalJob::bring_to_foreground() {
  // True only for an 'f' report with value 0; any other report read meanwhile, such as 'x', is
  // consumed and yields false.
  if (::write(control_, "f", 1) != 1) return false;
  Report done{};
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < deadline;) {
    read_terminal(std::chrono::milliseconds(20));  // the job may be writing meanwhile
    if (read_report(done, std::chrono::milliseconds(20))) return done.kind == 'f' && done.value == 0;
  }
  return false;
}

// Signals the job's pid only, not its process group.
void TerminalJob::signal(int sig) { ::kill(job_, sig); }

int TerminalJob::wait_exit(std::chrono::milliseconds timeout) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
    read_terminal(std::chrono::milliseconds(20));
    Report end{};
    if (read_report(end, std::chrono::milliseconds(20)) && end.kind == 'x') {
      exited_ = true;
      // A normal exit gives its code, and a signal gives 128 plus its number, e.g. SIGKILL (9)
      // gives 137; -1 means a timeout, and non-'x' reports read here are discarded.
      return WIFEXITED(end.value) ? WEXITSTATUS(end.value) : 128 + WTERMSIG(end.value);
    }
  }
  return -1;
}

char TerminalJob::state() const {
  std::ifstream stat("/proc/" + std::to_string(job_) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may contain spaces or parentheses, so the state letter is
  // taken after the last ") ". For example, "123 (sleep) S 1" gives 'S', and a missing or short
  // file gives '?'.
  const auto close = text.rfind(") ");
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

}  // namespace lw::test
