// A program run on a new pseudo terminal as an interactive shell runs a job:
// the terminal is its controlling terminal and its standard input, output and
// error, and its process group is the terminal's foreground or not (or, as
// with `setsid PROGRAM &`, the terminal is only its standard input, output and
// error, and the job is a session of its own). A small session leader (the
// shell's part) holds the session and hands the terminal over on request. The
// job and the leader are killed and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace lw::test {

class TerminalJob {
 public:
  enum class Start { Foreground, Background, OwnSession };
  struct Options {
    Start start = Start::Foreground;
    bool tostop = false;  // `stty tostop`: a background job's writes stop it
  };
  // Runs `program` with `args`; `env` adds to (or replaces in) this process's environment.
  TerminalJob(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, Options options);
  ~TerminalJob();
  TerminalJob(const TerminalJob&) = delete;
  TerminalJob& operator=(const TerminalJob&) = delete;

  // Reads what the terminal shows until a line matches `re`; the match and its
  // groups, or nothing when the time ran out. Everything read is kept in shown().
  std::vector<std::string> wait_line(const std::regex& re, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads what the terminal shows until it holds `text` (a prompt has no line
  // end); false when the time ran out.
  bool wait_shown(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads what the terminal shows until `done` holds (asked between reads);
  // false when the time ran out. Everything read is kept in shown().
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Types `text` on the terminal's keyboard.
  void type(const std::string& text);
  // Reads what was typed, as the shell that owns the terminal does, until
  // `lines` lines came or the time ran out; what it got.
  std::string read_typed(std::size_t lines, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // As the shell's `fg`: the job's group becomes the terminal's foreground and
  // is continued. False when the leader could not do it.
  bool bring_to_foreground();

  void signal(int sig);
  // Waits for the job's exit, reading the terminal meanwhile; the exit code,
  // or 128 + the signal; -1 when it did not end within `timeout`.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  pid_t pid() const { return job_; }
  // The job's state in /proc ('S' sleeping, 'R' running, 'T' stopped, …), or
  // '?' when it is gone.
  char state() const;
  // This test's own descriptor of the terminal: the same open file description
  // as the job's standard input, so its file flags are the job's.
  int terminal() const { return slave_; }
  const std::string& shown() const { return shown_; }

 private:
  struct Report {
    char kind;  // 'p' the job's pid, 'f' brought to the foreground (value: errno), 'x' the job's wait status
    int value;
  };
  bool read_report(Report& report, std::chrono::milliseconds timeout);
  void read_terminal(std::chrono::milliseconds timeout);

  int master_ = -1;
  int slave_ = -1;
  int control_ = -1;  // to the leader
  int reports_ = -1;  // from the leader
  pid_t leader_ = -1;
  pid_t job_ = -1;
  bool exited_ = false;
  std::string shown_;
  std::size_t next_ = 0;  // start of the first line not yet matched
};

}  // namespace lw::test
