// What a host checks of a viewer's offer before it spends a session on it: a
// session description with a data channel, ICE credentials and a DTLS
// fingerprint, and the credentials that name the offering peer connection.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace lw::p2p {

struct OfferFacts {
  // "ufrag:pwd" of the offer's ICE agent; a browser makes new ones for every
  // peer connection, so the same credentials again are the same offer again.
  std::string ice_credentials;
};

// Errors: "invalid session description", "the offer has no data channel",
// "the offer has no ICE credentials", "the offer has no DTLS fingerprint".
Result<OfferFacts> check_offer_sdp(std::string_view sdp);

}  // namespace lw::p2p
