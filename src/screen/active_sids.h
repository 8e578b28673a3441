// The set of admitted viewers' sids. Changed only by viewer admission; read by
// the input thread, the privacy watchdog and the disconnect-all command.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace lw::screen {

class ActiveSids {
 public:
  void insert(std::uint32_t sid) {
    std::lock_guard lock(mu_);
    sids_.insert(sid);
  }
  bool erase(std::uint32_t sid) {
    std::lock_guard lock(mu_);
    return sids_.erase(sid) > 0;
  }
  bool contains(std::uint32_t sid) const {
    std::lock_guard lock(mu_);
    return sids_.count(sid) > 0;
  }
  bool empty() const {
    std::lock_guard lock(mu_);
    return sids_.empty();
  }
  std::set<std::uint32_t> snapshot() const {
    std::lock_guard lock(mu_);
    return sids_;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::uint32_t> sids_;
};

using SharedActiveSids = std::shared_ptr<ActiveSids>;

}  // namespace lw::screen
