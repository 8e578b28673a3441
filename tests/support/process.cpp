#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "support/exec_args.h"

namespace lw::test {

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  // Close-on-exec: a child started later must not hold this one's pipes open.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  ExecArgs exec(program, args, env);

  pid_ = fork();
  if (pid_ == 0) {
    // Not this test's ignored SIGPIPE (below), nor a SIGHUP ignored by what started the tests.
    for (int sig : {SIGPIPE, SIGHUP}) ::signal(sig, SIG_DFL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(program.c_str(), exec.argv(), exec.envp());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_.fd = out[0];
  err_.fd = err[0];
  ::signal(SIGPIPE, SIG_IGN);  // a child that stopped reading must not end the test
}

Process::~Process() {
  if (pid_ > 0 && !waited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_.fd, err_.fd}) {
    if (fd >= 0) close(fd);
  }
}

void Process::write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = ::write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void Process::close_stdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Process::close_stdout() {
  if (out_.fd >= 0) close(out_.fd);
  out_.fd = -1;
}

// Reads what `s` has within `timeout`; false when nothing came or it ended.
bool Process::read_some(Stream& s, std::chrono::milliseconds timeout) {
  if (s.fd < 0) return false;
  pollfd p{s.fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[4096];
  auto n = read(s.fd, buf, sizeof buf);
  if (n <= 0) {
    close(s.fd);
    s.fd = -1;
    return false;
  }
  s.text.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::smatch Process::wait_line(Stream& s, const std::regex& re, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::smatch m;
  for (;;) {
    for (auto end = s.text.find('\n', s.next); end != std::string::npos; end = s.text.find('\n', s.next)) {
      s.line = s.text.substr(s.next, end - s.next);
      s.next = end + 1;
      if (std::regex_search(s.line, m, re)) return m;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || s.fd < 0) return std::smatch{};
    read_either(left);  // the other output too, so the program never waits on a full pipe
  }
}

std::smatch Process::wait_out(const std::regex& re, std::chrono::milliseconds timeout) {
  return wait_line(out_, re, timeout);
}

std::smatch Process::wait_err(const std::regex& re, std::chrono::milliseconds timeout) {
  return wait_line(err_, re, timeout);
}

void Process::signal(int sig) {
  if (!waited_) kill(pid_, sig);
}

bool Process::read_either(std::chrono::milliseconds timeout) {
  pollfd p[2] = {{out_.fd, POLLIN, 0}, {err_.fd, POLLIN, 0}};  // a closed one (-1) is skipped
  if (poll(p, 2, static_cast<int>(timeout.count())) <= 0) return false;
  if (p[0].revents != 0) read_some(out_, std::chrono::milliseconds(0));
  if (p[1].revents != 0) read_some(err_, std::chrono::milliseconds(0));
  return true;
}

int Process::wait_exit(std::chrono::milliseconds timeout) {
  if (waited_) return status_;
  close_stdin();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  bool ended = false;
  for (;;) {
    ended = waitpid(pid_, &status, WNOHANG) == pid_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (ended || left.count() <= 0) break;
    // Short rounds: an exit shows in waitpid, not on the pipes, which a
    // program it started may still hold.
    read_either(std::min(left, std::chrono::milliseconds(20)));
  }
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // What it wrote before it ended is in the pipes already (a program it
  // started may go on writing: not for long).
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
       std::chrono::steady_clock::now() < until && read_either(std::chrono::milliseconds(0));) {
  }
  waited_ = true;
  if (!ended) {
    err_.text += "\n[killed by the test: still running after " + std::to_string(timeout.count()) + " ms]\n";
    status_ = kNoExit;
  } else {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return status_;
}

}  // namespace lw::test
