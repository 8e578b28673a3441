// The arguments of one command call: one JSON object whose members are looked
// up by key. The texts of refused arguments name the command and the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace lw::desktop {

class CommandArgs {
 public:
  // Anything that is not a JSON object has no members.
  CommandArgs(std::string_view command, std::string_view args_json);

  Result<std::string> string(std::string_view key) const;
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;

 private:
  const nlohmann::json* member(std::string_view key) const;
  Error missing(std::string_view key) const;
  Error wrong(std::string_view key, const nlohmann::json& value, std::string_view expected) const;

  std::string command_;
  nlohmann::json args_;
};

}  // namespace lw::desktop
