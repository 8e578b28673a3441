#include "platform/process.h"

#include <gtest/gtest.h>

#include "platform/stop_signals.h"

#include "support/temp_dir.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace lw::platform {
namespace {

using Status = LineReader::Status;

TEST(ChildProcess, ErrorOutputReadAsLines) {
  auto child = spawn_with_error_output("/bin/sh", {"-c", "printf 'a\\r\\nb\\n\\n%0300d\\nlast' >&2; echo not-this"});
  ASSERT_TRUE(child) << child.error();
  auto out = (*child)->take_error_output();
  ASSERT_TRUE(out);
  EXPECT_FALSE((*child)->take_error_output());
  std::string line;
  const std::pair<Status, std::string> expected[] = {
      {Status::Line, "a"},   {Status::Line, "b"},    {Status::Line, ""},
      {Status::Line, std::string(100, '0')},  // longer lines are cut
      {Status::Line, "last"}, {Status::End, ""},
  };
  for (const auto& [status, text] : expected) {
    EXPECT_EQ(out->read_line(line, 100), status);
    EXPECT_EQ(line, text);
  }
  (*child)->terminate_and_wait();
}

TEST(ChildProcess, TerminateEndsTheWholeGroup) {
  auto child = spawn_with_error_output("/bin/sh", {"-c", "sleep 100 & echo $! >&2; wait"});
  ASSERT_TRUE(child) << child.error();
  auto out = (*child)->take_error_output();
  std::string line;
  ASSERT_EQ(out->read_line(line, 100), Status::Line);
  const int grandchild = std::stoi(line);
  const int pid = (*child)->pid();
  EXPECT_EQ(::getpgid(pid), pid);  // its own group
  (*child)->terminate_and_wait();
  (*child)->terminate_and_wait();  // a second call does nothing
  EXPECT_EQ(out->read_line(line, 100), Status::End);
  EXPECT_NE(::kill(pid, 0), 0);
  // The grandchild got the signal too (it may linger as a zombie of init for a moment).
  for (int i = 0; i < 200 && ::kill(grandchild, 0) == 0; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.empty() || text.find(") Z") != std::string::npos) << text;
}

TEST(ChildProcess, StartFailuresAreTheSystemsText) {
  auto missing = spawn_with_error_output("/nonexistent/cloudflared", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  lw::test::TempDir dir;
  std::ofstream(dir.path() / "plain") << "#!/bin/sh\n";
  std::filesystem::permissions(dir.path() / "plain", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto not_executable = spawn_with_error_output(dir.path() / "plain", {});
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error(), "Permission denied");
}

// The signals a serving host ignores for its own sake in the terminal's
// background are not ignored in the programs it starts (an ignored signal
// stays ignored across exec).
TEST(ChildProcess, GetsTheDefaultHandlingOfWhatTheProgramIgnores) {
  keep_serving_in_background();
  struct Restore {
    ~Restore() {
      for (int sig : {SIGTTIN, SIGTTOU}) ::signal(sig, SIG_DFL);
    }
  } restore;
  auto child = spawn_with_error_output("/bin/sh", {"-c", "exec grep '^SigIgn:' /proc/self/status >&2"});
  ASSERT_TRUE(child) << child.error();
  auto out = (*child)->take_error_output();
  std::string line;
  ASSERT_EQ(out->read_line(line, 100), Status::Line);
  const unsigned long long ignored = std::stoull(line.substr(line.find_last_of(" \t") + 1), nullptr, 16);
  for (int sig : {SIGTTIN, SIGTTOU}) EXPECT_EQ(ignored & (1ull << (sig - 1)), 0u) << strsignal(sig) << ": " << line;
  (*child)->terminate_and_wait();
}

}  // namespace
}  // namespace lw::platform
