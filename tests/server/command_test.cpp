// `lanternwick server` as a process: its start line, its stop on a signal and
// its one-sentence errors.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "support/server/http_client.h"
#include "support/temp_dir.h"

namespace {

// The program with its standard error on a pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv{const_cast<char*>(LW_PROGRAM), const_cast<char*>("server")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(LW_PROGRAM, argv.data());
      _exit(127);
    }
    close(fds[1]);
    err_ = fdopen(fds[0], "r");
  }
  ~Program() {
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

TEST(ServerCommand, StartsOnAnEphemeralPortAndStopsOnASignal) {
  lw::test::TempDir dir;
  for (int sig : {SIGTERM, SIGINT}) {
    Program p({"--listen", "127.0.0.1:0", "--data", (dir.path() / "data").string()});
    std::string line;
    auto m = p.wait_line(std::regex("Lanternwick server listening on http://127\\.0\\.0\\.1:(\\d+)"), line);
    ASSERT_FALSE(m.empty()) << "no start line";
    auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    ASSERT_NE(port, 0);
    auto admin = p.wait_line(
        std::regex("Admin panel: http://127\\.0\\.0\\.1:\\d+/admin  \\(token in the admin_token file .*admin_token; "
                   "OSTRANE_ADMIN_TOKEN replaces it\\)"),
        line);
    EXPECT_FALSE(admin.empty());
    std::ifstream token_file(dir.path() / "data" / "admin_token");
    std::string token;
    token_file >> token;
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(line.find(token), std::string::npos) << "the token must not be logged";
    EXPECT_EQ(lw::test::http_request(port, "GET", "/healthz").body, "ok");

    // The busy address is refused by a second instance.
    Program second({"--listen", "127.0.0.1:" + std::to_string(port), "--data", (dir.path() / "other").string()});
    EXPECT_EQ(second.wait_exit(), 1);
    auto err = second.rest();
    EXPECT_NE(err.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << err;

    p.signal(sig);
    EXPECT_EQ(p.wait_exit(), 0);
  }
}

TEST(ServerCommand, UnusableDataFolderAndBadArguments) {
  lw::test::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  Program bad_data({"--listen", "127.0.0.1:0", "--data", (dir.path() / "file" / "sub").string()});
  EXPECT_EQ(bad_data.wait_exit(), 1);
  auto err = bad_data.rest();
  EXPECT_NE(err.find("lanternwick server: cannot create folder"), std::string::npos) << err;
  EXPECT_EQ(err.find("listening"), std::string::npos) << err;

  Program bad_listen({"--listen", "nowhere"});
  EXPECT_EQ(bad_listen.wait_exit(), 1);
  Program bad_flag({"--bogus"});
  EXPECT_EQ(bad_flag.wait_exit(), 2);
}

}  // namespace
