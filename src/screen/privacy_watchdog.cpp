#include "screen/privacy_watchdog.h"

#include <system_error>
#include <utility>

#include "platform/thread_name.h"

namespace lw::screen {

PrivacyWatchdog::PrivacyWatchdog(platform::DisplayPower& power, std::function<bool()> blank_setting,
                                 SharedActiveSids active_sids, StatusReporter& status)
    : power_(power),
      blank_setting_(std::move(blank_setting)),
      active_sids_(std::move(active_sids)),
      status_(status) {}

void PrivacyWatchdog::pass() {
  // One lock at a time, each only to read one value.
  bool wanted = blank_setting_() && !active_sids_->empty();
  if (wanted) {
    // Repeated every pass, so a display woken by local input goes dark again.
    auto r = power_.power_down();
    blanking_ = true;
    if (!r && !warned_) {
      status_.error(kPowerDownFailedText);
      warned_ = true;
    }
    return;
  }
  restore();
}

void PrivacyWatchdog::restore() {
  // Power-up is only sent after a power-down of the same period; its failure is not reported.
  if (blanking_) (void)power_.power_up();
  blanking_ = false;
  warned_ = false;
}

Result<std::unique_ptr<PrivacyWatchdogThread>> PrivacyWatchdogThread::spawn(
    std::unique_ptr<platform::DisplayPower> power, std::function<bool()> blank_setting,
    SharedActiveSids active_sids, std::shared_ptr<StatusReporter> status) {
  std::unique_ptr<PrivacyWatchdogThread> self(new PrivacyWatchdogThread());
  try {
    self->thread_ = std::thread(&PrivacyWatchdogThread::run, self.get(), std::move(power),
                                std::move(blank_setting), std::move(active_sids), std::move(status));
  } catch (const std::system_error&) {
    return fail("spawn privacy watchdog");
  }
  return self;
}

PrivacyWatchdogThread::~PrivacyWatchdogThread() { stop(); }

void PrivacyWatchdogThread::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PrivacyWatchdogThread::run(std::unique_ptr<platform::DisplayPower> power,
                                std::function<bool()> blank_setting, SharedActiveSids active_sids,
                                std::shared_ptr<StatusReporter> status) {
  platform::set_current_thread_name("ostrane-privacy");
  PrivacyWatchdog watchdog(*power, std::move(blank_setting), std::move(active_sids), *status);
  std::unique_lock lock(mu_);
  while (!stopping_ && status->open()) {
    lock.unlock();
    watchdog.pass();
    lock.lock();
    wake_.wait_for(lock, kPrivacyPassInterval, [&] { return stopping_; });
  }
  lock.unlock();
  watchdog.restore();
}

}  // namespace lw::screen
