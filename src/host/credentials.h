// What the host accepts as a password: salted secrets only, never the passwords.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "host/config.h"

namespace lw::host {

inline constexpr std::size_t kSessionPasswordChars = 8;
inline constexpr std::size_t kSaltBytes = 12;

// One secret a viewer's proof is checked against.
struct AcceptedSecret {
  std::string secret;  // joined_hash(salt, password)
  bool permanent = false;

  bool operator==(const AcceptedSecret&) const = default;
};

// The host's password-verification state. Every secret in `accepted` is derived
// with `salt`, the one salt every challenge carries.
struct HostSecrets {
  std::string salt;
  std::vector<AcceptedSecret> accepted;  // permanent first; empty = remote access off
  bool ask_to_accept = false;            // the caller copies it from HostConfig
};

// Builds the record from the permanent password in `config` and the session
// password. An empty session password is never accepted, nor a stored permanent
// record made from the empty text. ask_to_accept comes back false.
HostSecrets build_host_secrets(const HostConfig& config, const std::optional<std::string>& session_password);

// A record for a password the user chose; refuses the empty text.
Result<Credentials> make_credentials(std::string_view password);

// A new one-time password: 8 characters of CODE_ALPHABET.
std::string new_session_password();

// The accepted secrets for a challenge of `salt`, in order (the permanent one
// first); none when `salt` is not the record's (the secrets were rebuilt since
// the challenge went out).
std::vector<std::string> password_secrets(const HostSecrets& secrets, std::string_view salt);

// The first accepted secret (in order) whose viewer proof for `nonce` equals
// `proof`, compared in constant time; nullopt when none matches.
std::optional<AcceptedSecret> match_proof(const HostSecrets& secrets, std::string_view nonce,
                                          std::string_view proof);

}  // namespace lw::host
