// Where per-user settings live.
#pragma once

#include <filesystem>
#include <optional>

namespace lw::platform {

// The roaming per-user configuration base: $XDG_CONFIG_HOME, else ~/.config;
// nullopt when neither can be resolved (callers then use the working folder).
std::optional<std::filesystem::path> roaming_config_base();

}  // namespace lw::platform
