// The DTLS certificate fingerprints a session description promises (its
// "a=fingerprint" lines) and the one the far end's certificate really has.
// webrtcbin does not compare them itself: without this check anyone on the
// path of the packets could stand in for the partner whose description we hold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lw::p2p {

struct SdpFingerprint {
  std::string algorithm;  // "sha-256", as written (compared without regard to case)
  std::string value;      // hex byte pairs joined by ':'
};

// The fingerprints of the description's data-channel section (its own lines,
// else the session's). An error when the text does not parse or names none.
Result<std::vector<SdpFingerprint>> sdp_fingerprints(std::string_view sdp);

// The fingerprint of a PEM certificate with the named hash ("sha-1",
// "sha-224", "sha-256", "sha-384", "sha-512"): upper-case hex pairs joined by ':'.
Result<std::string> certificate_fingerprint(std::string_view pem, std::string_view algorithm);

// True when the certificate matches every fingerprint named (and at least one is).
bool certificate_matches(std::string_view pem, const std::vector<SdpFingerprint>& promised);

// A certificate's fingerprint as a channel-bound proof names it (see
// protocol/hashes.h): "sha-256 " and upper-case hex pairs joined by ':'.
Result<std::string> proof_fingerprint(std::string_view pem);

// The two DTLS certificates of a connection whose far end presented the one its
// description named, each as proof_fingerprint gives it.
struct VerifiedCertificates {
  std::string local;
  std::string remote;
};

}  // namespace lw::p2p
