#include "host/credentials.h"

#include "protocol/hashes.h"

namespace lw::host {

namespace {

bool is_empty_password(const Credentials& c) {
  return protocol::constant_time_equal(protocol::password_secret(c.salt, ""), c.secret);
}

}  // namespace

HostSecrets build_host_secrets(const HostConfig& config, const std::optional<std::string>& session_password) {
  HostSecrets secrets;
  if (config.permanent) {
    // The stored salt keeps the stored secret valid; it is copied, not recomputed.
    secrets.salt = config.permanent->salt;
    if (!is_empty_password(*config.permanent)) secrets.accepted.push_back({config.permanent->secret, true});
  } else {
    secrets.salt = protocol::random_hex(kSaltBytes);
  }
  if (session_password && !session_password->empty()) {
    secrets.accepted.push_back({protocol::password_secret(secrets.salt, *session_password), false});
  }
  return secrets;
}

Result<Credentials> make_credentials(std::string_view password) {
  if (password.empty()) return fail("The password must not be empty.");
  Credentials c;
  c.salt = protocol::random_hex(kSaltBytes);
  c.secret = protocol::password_secret(c.salt, password);
  return c;
}

std::string new_session_password() { return protocol::random_code(kSessionPasswordChars); }

std::vector<std::string> password_secrets(const HostSecrets& secrets, std::string_view salt) {
  std::vector<std::string> out;
  if (salt != secrets.salt) return out;
  for (const auto& entry : secrets.accepted) out.push_back(entry.secret);
  return out;
}

std::optional<AcceptedSecret> match_proof(const HostSecrets& secrets, std::string_view nonce,
                                          std::string_view proof) {
  for (const auto& entry : secrets.accepted) {
    if (protocol::constant_time_equal(protocol::viewer_proof(entry.secret, nonce), proof)) return entry;
  }
  return std::nullopt;
}

}  // namespace lw::host
