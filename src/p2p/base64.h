// Standard Base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lw::p2p {

std::string base64_encode(std::string_view bytes);

// Canonical form only: whole 4-character groups, exactly the padding the data
// needs, zero bits left over in the last data character, nothing else (no white
// space, no URL-safe letters). An empty text decodes to no bytes.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace lw::p2p
