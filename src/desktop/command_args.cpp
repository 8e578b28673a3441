#include "desktop/command_args.h"

#include <limits>

namespace lw::desktop {

namespace {

std::string describe(const nlohmann::json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  if (v.is_number_unsigned() || v.is_number_integer()) return "integer `" + v.dump() + "`";
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_string()) return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (v.is_array()) return "sequence";
  return "map";
}

}  // namespace

CommandArgs::CommandArgs(std::string_view command, std::string_view args_json) : command_(command) {
  args_ = nlohmann::json::parse(args_json, nullptr, false);
  if (!args_.is_object()) args_ = nlohmann::json::object();
}

const nlohmann::json* CommandArgs::member(std::string_view key) const {
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

Error CommandArgs::missing(std::string_view key) const {
  return fail("invalid args `" + std::string(key) + "` for command `" + command_ + "`: command " + command_ +
              " missing required key " + std::string(key));
}

Error CommandArgs::wrong(std::string_view key, const nlohmann::json& value, std::string_view expected) const {
  return fail("invalid args `" + std::string(key) + "` for command `" + command_ + "`: invalid type: " +
              describe(value) + ", expected " + std::string(expected));
}

Result<std::string> CommandArgs::string(std::string_view key) const {
  const auto* v = member(key);
  if (!v) return missing(key);
  if (!v->is_string()) return wrong(key, *v, "a string");
  return v->get<std::string>();
}

Result<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
  const auto* v = member(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return wrong(key, *v, "a string or null");
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
  const auto* v = member(key);
  if (!v) return missing(key);
  if (!v->is_boolean()) return wrong(key, *v, "a boolean");
  return v->get<bool>();
}

Result<std::uint32_t> CommandArgs::u32(std::string_view key) const {
  const auto* v = member(key);
  if (!v) return missing(key);
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return fail("invalid args `" + std::string(key) + "` for command `" + command_ + "`: invalid value: integer `" +
                v->dump() + "`, expected u32");
  }
  if (v->is_number_integer()) {
    return fail("invalid args `" + std::string(key) + "` for command `" + command_ + "`: invalid value: integer `" +
                v->dump() + "`, expected u32");
  }
  return wrong(key, *v, "u32");
}

}  // namespace lw::desktop
