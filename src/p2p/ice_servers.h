// ICE servers of the direct path: the built-in STUN addresses, the TURN servers
// a user-chosen credentials service names, and the two process-wide settings
// behind them (the credentials address and the relay address).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace lw::p2p {

// One ICE server as the credentials service names it; urls is never empty and
// each begins with "stun:", "stuns:", "turn:" or "turns:".
struct IceServerEntry {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  bool operator==(const IceServerEntry&) const = default;
};

// The two built-in STUN addresses (a setting; see settings.h), a fresh list each call.
std::vector<std::string> default_stun_urls();

// TURN_URL and RELAY_URL: none at start, replaced whole by these stores.
void store_turn_credentials_url(std::optional<std::string> url);
void store_relay_url(std::optional<std::string> url);
std::optional<std::string> turn_credentials_url();
std::optional<std::string> relay_url();

// What the settings command stores for a typed credentials address: trimmed;
// empty means none; anything else must begin with "https://", else the error
// "TURN credentials URL must use HTTPS.".
Result<std::optional<std::string>> typed_turn_credentials_url(std::string_view typed);

// True for none, an empty text or one of white space only.
bool is_blank(const std::optional<std::string>& text);

// Reads a credentials service's answer (any bytes): an array of {urls (text or
// array), username, credential}; entries are kept with their usable urls, and
// at least one turn: or turns: url must remain. Errors are the user's sentences.
Result<std::vector<IceServerEntry>> parse_turn_credentials(std::string_view body);

// GET of an https address (connect 10 s, read 15 s, at most 10 MiB of UTF-8).
Result<std::vector<IceServerEntry>> fetch_turn_credentials(const std::string& url);

// The list the viewer page hands its peer connection: {"urls": stun} per
// built-in address, then {"credential", "urls": [...], "username"} per entry of
// the credentials service when TURN_URL is set. A failed request fails the call.
Result<nlohmann::json> turn_ice_servers();

// The same list from given parts.
nlohmann::json ice_server_list(const std::vector<std::string>& stun_urls, const std::vector<IceServerEntry>& entries);

}  // namespace lw::p2p
