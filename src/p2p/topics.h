// Topic names of the direct path and the signalling service's base address.
#pragma once

#include <string>
#include <string_view>

namespace lw::p2p {

inline constexpr std::string_view kHostTopicPrefix = "tqp-";
inline constexpr std::string_view kReplyTopicPrefix = "tqr-";

// "tqp-" + the first 24 hex digits of sha256_hex("gannetry-p2p:" + id); the id
// is taken exactly as given. Always 28 characters.
std::string p2p_topic(std::string_view host_id);

// "tqr-" + 24 random lower-case hex digits; a new one for every attempt.
std::string new_reply_topic();

// A reply topic a host answers to: it begins with "tqr-" and is a safe topic
// (it goes into the address of the answer's request).
bool is_reply_topic(std::string_view topic);

// A topic that is safe to put into an address: 1 to 64 lower-case ASCII letters,
// digits and "-".
bool is_safe_topic(std::string_view topic);

// OSTRANE_SIGNAL_URL when set to valid UTF-8 (as it is, even empty), else the
// configured topic-service root. Read anew at every call.
std::string signal_base_url();

}  // namespace lw::p2p
