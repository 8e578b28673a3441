// The token that the admin interface requires.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace lw::server {

struct AdminToken {
  std::string value;
  // Where it came from, for the start log line (never the value itself).
  std::string source;
};

// From `env_value` (OSTRANE_ADMIN_TOKEN) when it is valid UTF-8 and not empty,
// exactly as given; else from the admin_token file in `data_dir`, trimmed;
// else a fresh 32-hex-digit token written to that file (mode 0600).
Result<AdminToken> choose_admin_token(const std::filesystem::path& data_dir,
                                      const std::optional<std::string>& env_value);

}  // namespace lw::server
