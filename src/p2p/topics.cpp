#include "p2p/topics.h"

#include <cstdlib>

#include "core/utf8.h"
#include "p2p/settings.h"
#include "protocol/hashes.h"

namespace lw::p2p {

std::string p2p_topic(std::string_view host_id) {
  std::string seed = "gannetry-p2p:";
  seed.append(host_id);
  return std::string(kHostTopicPrefix) + protocol::sha256_hex(seed).substr(0, 24);
}

std::string new_reply_topic() { return std::string(kReplyTopicPrefix) + protocol::random_hex(12); }

bool is_reply_topic(std::string_view topic) {
  return topic.starts_with(kReplyTopicPrefix) && is_safe_topic(topic);
}

bool is_safe_topic(std::string_view topic) {
  if (topic.empty() || topic.size() > 64) return false;
  for (char c : topic) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string signal_base_url() {
  if (const char* value = std::getenv("OSTRANE_SIGNAL_URL"); value && utf8::is_valid(value)) return value;
  return direct_path_settings().topic_service_root;
}

}  // namespace lw::p2p
