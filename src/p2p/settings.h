// Process-wide settings of the direct path that tests and deployments replace:
// the public endpoints (each defaults to the public service) and the trust store
// for HTTPS requests. Read by copy; each read and write is one short lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lw::p2p {

// Root address of the public notification-topic service.
inline constexpr std::string_view kTopicServiceRoot = "https://ntfy.sh";
// The two public STUN services, on ports 19302 and 3478.
inline constexpr std::string_view kStunUrlPrimary = "stun:stun.l.google.com:19302";
inline constexpr std::string_view kStunUrlSecondary = "stun:stun.cloudflare.com:3478";

struct DirectPathSettings {
  std::string topic_service_root = std::string(kTopicServiceRoot);
  std::vector<std::string> stun_urls = {std::string(kStunUrlPrimary), std::string(kStunUrlSecondary)};
  // PEM file of the certificate authorities HTTPS requests trust; empty means
  // the system's store.
  std::string ca_file;
};

DirectPathSettings direct_path_settings();
void set_direct_path_settings(DirectPathSettings settings);

}  // namespace lw::p2p
