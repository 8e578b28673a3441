#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "screen/lock_after_disconnect.h"
#include "screen/privacy_watchdog.h"
#include "screen/recording_backends.h"

namespace lw::screen {
namespace {

using Calls = std::vector<std::string>;

class PrivacyWatchdogTest : public ::testing::Test {
 protected:
  test::CallLog log;
  test::RecordingDisplayPower power{log};
  test::RecordingStatus status;
  SharedActiveSids sids = std::make_shared<ActiveSids>();
  bool setting = true;
  PrivacyWatchdog watchdog{power, [this] { return setting; }, sids, status};
};

TEST_F(PrivacyWatchdogTest, BlanksWhileWatchedAndRestoresAfter) {
  watchdog.pass();  // setting on, nobody watching: nothing, not even power-up
  EXPECT_TRUE(log.calls().empty());

  sids->insert(5);
  watchdog.pass();
  watchdog.pass();  // again every pass, so a display woken locally goes dark again
  sids->erase(5);
  watchdog.pass();
  watchdog.pass();
  EXPECT_EQ(log.calls(), (Calls{"down", "down", "up"}));
  EXPECT_TRUE(status.errors().empty());
}

TEST_F(PrivacyWatchdogTest, FollowsTheSettingDuringASession) {
  sids->insert(5);
  watchdog.pass();
  setting = false;
  watchdog.pass();
  setting = true;
  watchdog.pass();
  EXPECT_EQ(log.calls(), (Calls{"down", "up", "down"}));
  EXPECT_TRUE(watchdog.blanking());
}

TEST_F(PrivacyWatchdogTest, WarnsOncePerBlankingPeriod) {
  // The user reads this text in the main window.
  EXPECT_STREQ(kPowerDownFailedText,
               "The physical display could not be powered down. Your screen may be visible.");
  power.fail_down = true;
  sids->insert(1);
  watchdog.pass();
  watchdog.pass();
  watchdog.pass();
  EXPECT_EQ(status.errors(), (Calls{kPowerDownFailedText}));
  sids->erase(1);
  watchdog.pass();
  sids->insert(2);
  watchdog.pass();
  EXPECT_EQ(status.errors(), (Calls{kPowerDownFailedText, kPowerDownFailedText}));
  EXPECT_EQ(log.calls(), (Calls{"down", "down", "down", "up", "down"}));
}

TEST(PrivacyWatchdogThread, StopRestoresPowerBeforeReturning) {
  test::CallLog log;
  auto sids = std::make_shared<ActiveSids>();
  sids->insert(1);
  auto status = std::make_shared<test::RecordingStatus>();
  auto spawned = PrivacyWatchdogThread::spawn(std::make_unique<test::RecordingDisplayPower>(log),
                                              [] { return true; }, sids, status);
  ASSERT_TRUE(spawned.ok());
  auto thread = std::move(spawned).value();
  ASSERT_TRUE(log.wait_for_count(1));  // the first pass runs at once
  thread->stop();
  auto calls = log.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.back(), "up");
  thread->stop();  // a second stop is harmless
}

TEST(PrivacyWatchdogThread, EndsAndRestoresWhenTheStatusReportsClose) {
  test::CallLog log;
  auto sids = std::make_shared<ActiveSids>();
  sids->insert(1);
  auto status = std::make_shared<test::RecordingStatus>();
  auto thread = PrivacyWatchdogThread::spawn(std::make_unique<test::RecordingDisplayPower>(log),
                                             [] { return true; }, sids, status);
  ASSERT_TRUE(thread.ok());
  ASSERT_TRUE(log.wait_for_count(1));
  status->close();  // the shell is gone: the next pass ends the watchdog
  ASSERT_TRUE(log.wait_for_call("up"));
  auto calls = log.calls();
  EXPECT_EQ(calls.back(), "up");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "up"), 1);
}

class FakeLocker final : public platform::SessionLocker {
 public:
  bool fails = false;
  std::atomic<int> locks{0};
  Result<void> lock() override {
    ++locks;
    if (fails) return fail("no locker");
    return {};
  }
};

TEST(LockAfterDisconnect, ReportsAFailedLockOncePerAttempt) {
  auto locker = std::make_shared<FakeLocker>();
  auto status = std::make_shared<test::RecordingStatus>();
  spawn_lock_after_disconnect(locker, status).join();
  EXPECT_EQ(locker->locks, 1);
  EXPECT_TRUE(status->errors().empty());

  locker->fails = true;
  spawn_lock_after_disconnect(locker, status).join();
  EXPECT_EQ(status->errors(), (Calls{"Could not lock this desktop after disconnect. Check that the desktop "
                                     "supports screen locking."}));
}

}  // namespace
}  // namespace lw::screen
