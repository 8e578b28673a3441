// Where a connection comes from, as stored and audited.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lw::server {

// With `trust_proxy` and a usable x-forwarded-for value (the header's last
// line; visible ASCII or tab only), its last element with white space
// trimmed: the one the proxy in front of the server added, as everything
// before it is the client's own word. Otherwise, and when that element is
// empty, `peer_ip` (the TCP peer's address without port).
std::string client_ip(bool trust_proxy, std::optional<std::string_view> forwarded_for, std::string peer_ip);

}  // namespace lw::server
