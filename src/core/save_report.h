// What a writer of a file says about its saves: the first failure with its
// reason, once, however often it is tried again, and once more when writing
// works again. Writers keep what failed and try again every kRetryInterval.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace lw {

class SaveReport {
 public:
  // How long a writer waits before it tries a failed save again.
  static constexpr std::chrono::seconds kRetryInterval{1};

  // `what` names the file for the log, e.g. "hosts.json".
  SaveReport(std::shared_ptr<spdlog::logger> log, std::string what);

  // A save failed: logged once, when it starts failing or its reason changes
  // (a disk that was full and is now read-only says so).
  void failed(std::string_view reason);
  // A save landed: logged once after failures, with how many waited.
  void succeeded();
  bool failing() const;

 private:
  std::shared_ptr<spdlog::logger> log_;
  std::string what_;
  mutable std::mutex mu_;
  std::string reason_;  // empty while saves work
  std::size_t failures_ = 0;
};

}  // namespace lw
