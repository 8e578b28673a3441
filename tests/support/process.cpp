#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace lw::test {

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());

  pid_ = fork();
  if (pid_ == 0) {
    // Not this test's ignored SIGPIPE (below), nor a SIGHUP ignored by what started the tests.
    for (int sig : {SIGPIPE, SIGHUP}) ::signal(sig, SIG_DFL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char*> argv, envp;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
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
    read_some(s, left);
  }
}

std::smatch Process::wait_out(const std::regex& re, std::chrono::milliseconds timeout) {
  return wait_line(out_, re, timeout);
}

std::smatch Process::wait_err(const std::regex& re, std::chrono::milliseconds timeout) {
  return wait_line(err_, re, timeout);
}

void Process::signal(int sig) { kill(pid_, sig); }

int Process::wait_exit() {
  close_stdin();
  while (out_.fd >= 0 || err_.fd >= 0) {
    if (out_.fd >= 0) read_some(out_, std::chrono::milliseconds(50));
    if (err_.fd >= 0) read_some(err_, std::chrono::milliseconds(50));
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  waited_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace lw::test
