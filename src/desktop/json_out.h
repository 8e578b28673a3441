// JSON texts of command results.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace lw::desktop {

// Compact; invalid UTF-8 in a text becomes U+FFFD rather than failing.
inline std::string json_text(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
inline std::string json_text(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline std::string json_string_or_null(const std::optional<std::string>& text) {
  return text ? json_text(nlohmann::json(*text)) : std::string("null");
}

}  // namespace lw::desktop
