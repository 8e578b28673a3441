#include "platform/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <vector>
#include <iostream>

#include "platform/stop_signals.h"

namespace lw::platform {

namespace {

// What the terminal was before what is typed was hidden, for a signal that
// ends the program meanwhile: the terminal shows typing again however it ends
// in the foreground (but SIGKILL, which leaves that to the shell).
termios g_shown{};

void show_again_and_end(int sig) {
  // Only from the terminal's foreground: from the background the change would
  // stop the program (SIGTTOU) instead of ending it, and fall on a terminal
  // that the job in front now uses.
  if (::tcgetpgrp(STDIN_FILENO) == ::getpgrp()) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_shown);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered once the handler returns: the end the signal asked for
}

// The stop signals, and SIGQUIT (Ctrl-\), while typing is hidden.
class HiddenTyping {
 public:
  explicit HiddenTyping(const termios& shown) {
    g_shown = shown;
    signals_ = stop_signals();
    signals_.push_back(SIGQUIT);
    struct sigaction restore {};
    restore.sa_handler = show_again_and_end;
    sigemptyset(&restore.sa_mask);
    for (int sig : signals_) sigaddset(&restore.sa_mask, sig);
    previous_.resize(signals_.size());
    for (std::size_t i = 0; i < signals_.size(); ++i) ::sigaction(signals_[i], &restore, &previous_[i]);
    termios quiet = shown;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the line end still shows, so the next output starts a new line
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  ~HiddenTyping() {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_shown);
    for (std::size_t i = 0; i < signals_.size(); ++i) ::sigaction(signals_[i], &previous_[i], nullptr);
  }
  HiddenTyping(const HiddenTyping&) = delete;
  HiddenTyping& operator=(const HiddenTyping&) = delete;

 private:
  std::vector<int> signals_;
  std::vector<struct sigaction> previous_;
};

// Until the program is the foreground job of its terminal it waits stopped, as
// a background job that uses its terminal does, until `fg`; and it waits before
// typing is hidden, so the stop signals keep their default meaning meanwhile.
// Caught there, the one `kill %1` sends could be taken by another thread while
// this one, continued, used the terminal again and so stopped the program with
// the handler's end still to come.
void wait_until_in_front() {
  for (;;) {
    const pid_t front = ::tcgetpgrp(STDIN_FILENO);
    if (front < 0 || front == ::getpgrp()) return;  // in front, or on a terminal without job control for it
    termios now{};
    if (::tcgetattr(STDIN_FILENO, &now) != 0) return;
    // Changes nothing, but from the background it stops the program until it
    // is continued; it fails for a job nobody can bring to the front, and
    // passes while SIGTTOU is ignored: then there is no stop to wait in.
    const int set = ::tcsetattr(STDIN_FILENO, TCSANOW, &now);
    if (set != 0 && errno != EINTR) return;
    if (set == 0 && ::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) return;
  }
}

}  // namespace

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

StandardInput standard_input() {
  if (!stdin_is_terminal()) return StandardInput::NotTerminal;
  // A terminal tells its session only to a process it is the controlling terminal of.
  const pid_t session = ::tcgetsid(STDIN_FILENO);
  return session >= 0 && session == ::getsid(0) ? StandardInput::OwnTerminal : StandardInput::OtherTerminal;
}

std::optional<std::string> read_hidden_line() {
  termios shown{};
  std::optional<HiddenTyping> hidden;
  if (stdin_is_terminal()) wait_until_in_front();
  if (stdin_is_terminal() && ::tcgetattr(STDIN_FILENO, &shown) == 0) hidden.emplace(shown);
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  hidden.reset();
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace lw::platform
