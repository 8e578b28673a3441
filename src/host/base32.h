// RFC 4648 base32 with the upper-case alphabet and no padding, as authenticator
// apps expect TOTP keys.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lw::host {

std::string base32_encode(std::span<const std::uint8_t> bytes);

// Accepts only "A"-"Z" and "2"-"7" (no lower case, no padding, no white space)
// and lengths an encoder can produce; nullopt otherwise.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

}  // namespace lw::host
