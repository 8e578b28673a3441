// The signalling record of the direct path and the compact text it travels in:
// "tq1:" + standard Base64 of the raw-DEFLATE (level 9) compact JSON.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lw::p2p {

// An offer (viewer to host) or an answer (host to viewer). The codec does not
// check `t`; receivers compare it.
struct Envelope {
  std::string t;      // "offer" or "answer"
  std::string reply;  // topic the sender waits on; empty in a host's answer
  std::string sdp;    // session description
  std::string relay;  // rendezvous server the host is also reachable through; may be empty

  bool operator==(const Envelope&) const = default;
};

inline constexpr std::string_view kSignalPrefix = "tq1:";
// A reader inflates no more than this; a record cut there does not decode.
inline constexpr std::size_t kMaxInflatedEnvelope = 1'048'576;

// Compact JSON, members t, reply, sdp, then relay only when it is not empty.
std::string envelope_json(const Envelope& envelope);

// Reads exactly one JSON object (white space around it allowed): t and sdp
// required, reply and relay default to empty, other members ignored; a member
// given twice, a wrong type or invalid UTF-8 refuses the text.
std::optional<Envelope> parse_envelope_json(std::string_view json);

// Cannot fail.
std::string encode_signal_payload(const Envelope& envelope);

// Any text from the network; never fails loudly, never logs: nullopt for a wrong
// prefix, non-canonical Base64, a corrupt stream or an incomplete record.
std::optional<Envelope> decode_signal_payload(std::string_view text);

// An offer a host serves: t exactly "offer", a reply topic that begins with
// "tqr-" and is safe to put into an address, and a session description that is
// not empty and at most kMaxOfferSdp bytes of UTF-8 (browser offers are a few KiB).
inline constexpr std::size_t kMaxOfferSdp = 128 * 1024;
bool is_acceptable_offer(const Envelope& envelope);

}  // namespace lw::p2p
