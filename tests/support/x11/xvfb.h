// Starts a private Xvfb on a free display number for one test and stops it after.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

namespace lw::test {

class Xvfb {
 public:
  // Starts `Xvfb -displayfd` so the server itself picks a free display number;
  // the screen has one monitor of width x height at 24 bits. `extra` goes on
  // the command line (e.g. "-extension", "DAMAGE" to run without one).
  explicit Xvfb(int width = 1280, int height = 720, std::vector<std::string> extra = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return pid_ > 0 && !display_.empty(); }
  // ":N", for XOpenDisplay and for child processes' DISPLAY.
  const std::string& display() const { return display_; }
  // Runs a command with DISPLAY set to this server; returns its exit status.
  int run(const std::string& shell_command) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace lw::test
