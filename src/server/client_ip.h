// Where a connection comes from, as stored and audited.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lw::server {

// With `trust_proxy` and a usable first x-forwarded-for value (visible ASCII or
// tab only), its part before the first "," with white space trimmed; otherwise
// `peer_ip` (the TCP peer's address without port).
std::string client_ip(bool trust_proxy, std::optional<std::string_view> forwarded_for, std::string peer_ip);

}  // namespace lw::server
