// The lines for the user and the log lines on one terminal: a storm of
// coloured log lines from several threads never cuts a line for the user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>

namespace lw::desktop {
namespace {

// Runs `program` with standard output and standard error on one new pseudo
// terminal (passed through as written) and returns all it wrote there.
std::string run_on_terminal(const std::vector<std::string>& args) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(master, 0);
  EXPECT_EQ(::grantpt(master), 0);
  EXPECT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(slave, 0);
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::setenv("TERM", "xterm-256color", 1);  // a colour terminal: spdlog colours its lines
    ::unsetenv("SPDLOG_LEVEL");
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(slave);
  std::string out;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) {
      ADD_FAILURE() << "the program wrote nothing for a minute";
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[65536];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO: every copy of the terminal's other end is closed
    out.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(master);
  return out;
}

TEST(Terminal, LinesForTheUserArriveWholeInALogStormFromSeveralThreads) {
  constexpr int kRounds = 300;
  const std::string out = run_on_terminal({LW_TERMINAL_STORM, std::to_string(kRounds), "6"});
  const std::regex user_line(R"((ID: \d{9})|(Viewer: http://10\.77\.0\.1:21118/\?id=\d{9})|(Status: ready))");
  const std::regex log_line(
      R"(\[[^\]]+\] \[ostrane_host::storm\d\] \[\x1b\[32minfo\x1b\[m\] p2p: listening for offers on topic \d)");
  int whole = 0, logs = 0;
  std::vector<std::string> broken;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, user_line)) ++whole;
    else if (std::regex_match(line, log_line)) ++logs;
    else broken.push_back(line);
  }
  EXPECT_EQ(whole, 3 * kRounds);
  EXPECT_GT(logs, 0);
  EXPECT_TRUE(broken.empty()) << broken.size() << " lines cut or mixed, the first: " << broken.front();
}

}  // namespace
}  // namespace lw::desktop
