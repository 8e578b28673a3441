/*
 * Limits how many channels one far end may open each minute, using fixed one-minute windows keyed
 * by far_end_key. take first drops windows a minute old from the front of order_, then evicts the
 * oldest windows to make room for a new key, then counts.
 */
#include "p2p/far_end_allowance.h"

#include <boost/asio/ip/address.hpp>

namespace lw::p2p {

namespace ip = boost::asio::ip;

std::string far_end_key(std::string_view address) {
  boost::system::error_code ec;
  const auto parsed = ip::make_address(std::string(address), ec);
  // Text that is not an address is kept as it stands.
  if (ec) return std::string(address);
  if (parsed.is_v4()) return parsed.to_v4().to_string();
  const auto v6 = parsed.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Zeroing the last eight bytes keeps the /64: "2001:db8::1" becomes "2001:db8::/64".
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return ip::address_v6(bytes).to_string() + "/64";
}

bool FarEndAllowance::take(std::string_view address) {
  const std::string key = far_end_key(address);
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  // Windows end in the order they opened: the clock is monotonic.
  while (!order_.empty() && now - windows_.at(order_.front()).start >= std::chrono::minutes(1)) {
    windows_.erase(order_.front());
    order_.pop_front();
  }
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    // Eviction happens only when a new key needs a window, and keeps the map at most far_ends
    // long.
    while (!order_.empty() && windows_.size() >= limits_.far_ends) {
      windows_.erase(order_.front());
      order_.pop_front();
    }
    it = windows_.emplace(key, Window{now, 0}).first;
    order_.push_back(key);
  }
  // With per_minute 10, the eleventh call within a window is refused; refusals are not counted.
  if (it->second.count >= limits_.per_minute) return false;
  ++it->second.count;
  return true;
}

}  // namespace lw::p2p
