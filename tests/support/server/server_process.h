// The server program run as a process of its own, for tests that need its
// exit, its signals or its own memory figures.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace lw::test {

// `lanternwick server` as a child process with its standard error on a pipe;
// killed when the object goes. `env` adds NAME=VALUE settings.
class ServerProcess {
 public:
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ServerProcess(const char* program, std::vector<std::string> args, std::vector<std::string> env = {}) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      for (auto& e : env) putenv(e.data());
      std::vector<char*> argv{const_cast<char*>(program), const_cast<char*>("server")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program, argv.data());
      _exit(127);
    }
    close(fds[1]);
    err_ = fdopen(fds[0], "r");
  }
  ~ServerProcess() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_) fclose(err_);
  }

  // Reads standard error until a line matches `re` (or the output ends).
  std::smatch wait_line(const std::regex& re, std::string& line) {
    char buf[4096];
    std::smatch m;
    while (fgets(buf, sizeof buf, err_)) {
      line = buf;
      if (std::regex_search(line, m, re)) return m;
    }
    line.clear();
    return m;
  }
  std::string rest() {
    std::string out;
    char buf[4096];
    while (fgets(buf, sizeof buf, err_)) out += buf;
    return out;
  }
  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  int wait_exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  FILE* err_ = nullptr;
  bool waited_ = false;
};

}  // namespace lw::test
