#include "platform/session_lock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "platform/stop_signals.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class SessionLockTest : public ::testing::Test {
 protected:
  // A fake locker program on the test's own PATH folder: it records its
  // arguments and exits with `status`.
  void fake(const std::string& name, int status, const std::string& extra = "") {
    fs::path script = bin / name;
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "echo \"" << name << " $*\" >> '" << (dir.path() / "calls").string() << "'\n"
        << extra << "exit " << status << "\n";
    out.close();
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  }

  std::string calls() {
    auto text = lw::platform::read_file(dir.path() / "calls");
    return text ? *text : std::string();
  }

  lw::platform::SessionLockerOptions options() {
    lw::platform::SessionLockerOptions o;
    // The fakes need sh and echo from the system folders, after our own.
    o.search_path = bin.string() + ":/usr/bin:/bin";
    return o;
  }

  lw::test::TempDir dir;
  fs::path bin = [this] {
    fs::create_directories(dir.path() / "bin");
    return dir.path() / "bin";
  }();
};

TEST_F(SessionLockTest, LocksThroughLoginctl) {
  fake("loginctl", 0);
  fake("xdg-screensaver", 0);
  EXPECT_TRUE(lw::platform::make_session_locker(options())->lock().ok());
  EXPECT_EQ(calls(), "loginctl lock-session\n");
}

TEST_F(SessionLockTest, FallsBackToTheScreensaver) {
  fake("loginctl", 1);
  fake("xdg-screensaver", 0);
  EXPECT_TRUE(lw::platform::make_session_locker(options())->lock().ok());
  EXPECT_EQ(calls(), "loginctl lock-session\nxdg-screensaver lock\n");
}

TEST_F(SessionLockTest, FailsWhenNoLockerSucceeds) {
  fake("loginctl", 1);
  fake("xdg-screensaver", 3);
  auto r = lw::platform::make_session_locker(options())->lock();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("status 3"), std::string::npos) << r.error();

  auto o = options();
  o.search_path = (dir.path() / "empty").string();  // neither program exists
  EXPECT_FALSE(lw::platform::make_session_locker(o)->lock().ok());
}

TEST_F(SessionLockTest, AHangingLockerIsKilled) {
  fake("loginctl", 0, "sleep 30\n");
  fake("xdg-screensaver", 4);
  auto o = options();
  o.timeout = std::chrono::milliseconds(200);
  auto r = lw::platform::make_session_locker(o)->lock();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("did not finish"), std::string::npos) << r.error();
}

// A host serving in the terminal's background ignores its job-control signals
// for its own sake; the locker it starts has their default handling.
TEST_F(SessionLockTest, TheLockerGetsTheDefaultHandlingOfWhatTheProgramIgnores) {
  lw::platform::keep_serving_in_background();
  struct Restore {
    ~Restore() {
      for (int sig : {SIGTTIN, SIGTTOU}) ::signal(sig, SIG_DFL);
    }
  } restore;
  fake("loginctl", 0, "grep '^SigIgn:' /proc/$$/status >> '" + (dir.path() / "ignored").string() + "'\n");
  ASSERT_TRUE(lw::platform::make_session_locker(options())->lock().ok());
  auto line = lw::platform::read_file(dir.path() / "ignored");
  ASSERT_TRUE(line) << line.error();
  const unsigned long long ignored = std::stoull(line->substr(line->find_last_of(" \t") + 1), nullptr, 16);
  for (int sig : {SIGTTIN, SIGTTOU}) EXPECT_EQ(ignored & (1ull << (sig - 1)), 0u) << strsignal(sig) << ": " << *line;
}

}  // namespace
