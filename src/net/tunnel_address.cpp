// The tunnel client's public address, read from its error output; apart from
// the exposure machinery so it can be checked on its own.
#include "core/utf8.h"
#include "net/internet_exposure.h"

namespace lw::net {

std::optional<std::string> tunnel_address_in(std::string_view line) {
  auto start = line.find("https://");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(start);
  std::size_t end = 0;
  while (end < rest.size()) {
    char32_t cp = 0;
    std::size_t len = lw::utf8::decode(rest, end, &cp);
    if (len == 0 || lw::utf8::is_white_space(cp) || cp == U'"' || cp == U'|') break;
    end += len;
  }
  std::string_view token = rest.substr(0, end);
  // A host name must stand between the scheme and the suffix.
  if (token.size() <= 8 + kQuickTunnelSuffix.size() || !token.ends_with(kQuickTunnelSuffix)) return std::nullopt;
  return std::string(token);
}

}  // namespace lw::net
