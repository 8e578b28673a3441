// Keeps the physical display powered down while viewers watch, when the user
// asked for it, and gives the power back when the last one leaves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/result.h"
#include "platform/display_power.h"
#include "screen/active_sids.h"
#include "screen/status_reporter.h"

namespace lw::screen {

inline constexpr std::chrono::seconds kPrivacyPassInterval{2};
inline constexpr const char* kPowerDownFailedText =
    "The physical display could not be powered down. Your screen may be visible.";

// The decisions of one pass, without the thread.
class PrivacyWatchdog {
 public:
  // `blank_setting` reads blank_screen_on_connect under the configuration lock.
  PrivacyWatchdog(platform::DisplayPower& power, std::function<bool()> blank_setting,
                  SharedActiveSids active_sids, StatusReporter& status);

  // Powers down (again) while the setting is on and a viewer is admitted,
  // warning once per blanking period when that fails; otherwise ends a
  // blanking period by powering up.
  void pass();
  // Powers up when this watchdog powered down; for the way out.
  void restore();
  bool blanking() const { return blanking_; }

 private:
  platform::DisplayPower& power_;
  std::function<bool()> blank_setting_;
  SharedActiveSids active_sids_;
  StatusReporter& status_;
  bool blanking_ = false;
  bool warned_ = false;
};

// The thread "ostrane-privacy": a pass at once, then one every 2 s, until the
// status reports close or stop() is called; it restores the display's power
// on the way out either way.
class PrivacyWatchdogThread {
 public:
  // Fails with "spawn privacy watchdog" when the thread cannot be started.
  static Result<std::unique_ptr<PrivacyWatchdogThread>> spawn(std::unique_ptr<platform::DisplayPower> power,
                                                              std::function<bool()> blank_setting,
                                                              SharedActiveSids active_sids,
                                                              std::shared_ptr<StatusReporter> status);
  // Stops and restores, like stop().
  ~PrivacyWatchdogThread();
  PrivacyWatchdogThread(const PrivacyWatchdogThread&) = delete;
  PrivacyWatchdogThread& operator=(const PrivacyWatchdogThread&) = delete;

  // For program exit: ends the loop at once and returns after the display's
  // power has been restored.
  void stop();

 private:
  PrivacyWatchdogThread() = default;
  void run(std::unique_ptr<platform::DisplayPower> power, std::function<bool()> blank_setting,
           SharedActiveSids active_sids, std::shared_ptr<StatusReporter> status);

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace lw::screen
