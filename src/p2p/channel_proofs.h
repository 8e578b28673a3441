// The host's end of a direct channel, between the viewer and the host's own
// server, while a session is being admitted. A window proves its password over
// a direct channel with a proof bound to the two certificates its side of the
// channel verified (protocol/hashes.h); the server and the host take the plain
// proof, as over a relayed socket. So this end notes each challenge the server
// sends, and hands on a viewer's auth whose proof is bound to this very channel
// as the plain proof it stands for. Every other auth (a plain proof from a
// viewer that does not bind, a proof bound to another channel and relayed by
// whoever sat between that window and us) goes on as it came and is judged by
// the host like any proof: one that is not plain fails as a wrong password.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/dtls_fingerprint.h"

namespace lw::p2p {

// The plain proofs the host takes for a challenge's salt and nonce, one per
// password it accepts; none when the salt is no longer its own.
using ExpectedProofs = std::function<std::vector<std::string>(std::string_view salt, std::string_view nonce)>;

class ChannelProofs {
 public:
  explicit ChannelProofs(ExpectedProofs expected) : expected_(std::move(expected)) {}

  // A text from the server to the viewer: a challenge is noted; once the
  // session is accepted there is nothing more to look at.
  void from_server(std::string_view text);

  // A text from the viewer to the server, as it is to be handed on. `channel`
  // is the connection's verified certificates (the viewer's is the remote one).
  std::string from_viewer(std::string text, const std::optional<VerifiedCertificates>& channel) const;

 private:
  ExpectedProofs expected_;
  std::string salt_;
  std::string nonce_;
  bool challenged_ = false;
  bool admitted_ = false;
};

}  // namespace lw::p2p
