// A program run as a child process for tests: its standard input, output and
// error on pipes, extra environment variables, lines read with a time-out.
// SIGPIPE and SIGHUP have their default handling in it, whatever the test
// process does with them. The process is killed when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/wait_for.h"

namespace lw::test {

class Process {
 public:
  // Runs `program` with `args`; `env` adds to (or replaces in) this process's environment.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void write(const std::string& text);
  void close_stdin();
  // Stops reading standard output, as a `| tee` that has ended: the child's
  // next write there fails (SIGPIPE, EPIPE). What was read stays in out_text().
  void close_stdout();

  // Reads standard output (or error) until a line matches `re`; the match, or
  // an empty match when the output ended or the time ran out. Every line read
  // is kept in out_text()/err_text(); the other output is read meanwhile too,
  // so the program never waits on a full pipe.
  std::smatch wait_out(const std::regex& re, std::chrono::milliseconds timeout = kPatience);
  std::smatch wait_err(const std::regex& re, std::chrono::milliseconds timeout = kPatience);

  void signal(int sig);
  // Waits for the exit (the rest of both outputs is read); the exit code, or
  // 128 + the signal. A process still running after `timeout` is killed and
  // gives kNoExit, and its error text says so.
  int wait_exit(std::chrono::milliseconds timeout = kPatience);
  static constexpr int kNoExit = -1;

  pid_t pid() const { return pid_; }
  const std::string& out_text() const { return out_.text; }
  const std::string& err_text() const { return err_.text; }

 private:
  struct Stream {
    int fd = -1;
    std::string text;     // everything read so far
    std::size_t next = 0; // start of the first line not yet matched against
    std::string line;     // the last line matched
  };
  std::smatch wait_line(Stream& s, const std::regex& re, std::chrono::milliseconds timeout);
  bool read_some(Stream& s, std::chrono::milliseconds timeout);
  // Reads whatever either output has within `timeout`; false when neither
  // had anything (nor ended) by then.
  bool read_either(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_ = -1;
  Stream out_;
  Stream err_;
  bool waited_ = false;
  int status_ = kNoExit;
};

}  // namespace lw::test
