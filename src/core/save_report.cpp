#include "core/save_report.h"

#include <utility>

namespace lw {

SaveReport::SaveReport(std::shared_ptr<spdlog::logger> log, std::string what)
    : log_(std::move(log)), what_(std::move(what)) {}

void SaveReport::failed(std::string_view reason) {
  std::lock_guard lock(mu_);
  ++failures_;
  // An empty reason would read as "working": give it words.
  std::string said = reason.empty() ? std::string("unknown error") : std::string(reason);
  if (said == reason_) return;
  reason_ = std::move(said);
  log_->error("could not write {}: {}; keeping the change and trying again every {} s", what_, reason_,
              kRetryInterval.count());
}

void SaveReport::succeeded() {
  std::lock_guard lock(mu_);
  if (reason_.empty()) return;
  log_->info("writing {} works again ({} failed attempts before)", what_, failures_);
  reason_.clear();
  failures_ = 0;
}

bool SaveReport::failing() const {
  std::lock_guard lock(mu_);
  return !reason_.empty();
}

}  // namespace lw
