// host.json's text form: written as pretty JSON, read strictly (a record with a
// wrong type, a missing required member or a repeated member is refused whole).
#include <array>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "host/config.h"

namespace lw::host {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

std::string backticked(std::string_view name) { return "`" + std::string(name) + "`"; }

// The members of one record, matched by name (object form) or by position (array
// form, where the first `array_required` values must be there).
template <std::size_t N>
struct Shape {
  std::array<std::string_view, N> names;
  std::size_t array_required;
};

template <std::size_t N>
Result<std::array<const json*, N>> members_of(const json& v, const Shape<N>& shape) {
  std::array<const json*, N> slots{};
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (shape.names[i] == key) slots[i] = &value;
      }
    }
    return slots;
  }
  if (v.is_array()) {
    if (v.size() < shape.array_required) {
      return fail("the record has " + std::to_string(v.size()) + " values, expected at least " +
                  std::to_string(shape.array_required));
    }
    if (v.size() > N) return fail("the record has more than " + std::to_string(N) + " values");
    for (std::size_t i = 0; i < v.size(); ++i) slots[i] = &v[i];
    return slots;
  }
  return fail("expected a JSON object");
}

Result<std::string> required_string(const json* v, std::string_view name) {
  if (!v) return fail("member " + backticked(name) + " is missing");
  if (!v->is_string()) return fail("member " + backticked(name) + " must be a string");
  return v->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const json* v, std::string_view name) {
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail("member " + backticked(name) + " must be a string or null");
  return std::optional<std::string>{v->get<std::string>()};
}

Result<bool> flag(const json* v, std::string_view name, bool absent) {
  if (!v) return absent;
  if (!v->is_boolean()) return fail("member " + backticked(name) + " must be true or false");
  return v->get<bool>();
}

Result<std::optional<std::uint64_t>> optional_u64(const json* v, std::string_view name) {
  if (!v || v->is_null()) return std::optional<std::uint64_t>{};
  if (v->is_number_unsigned()) return std::optional<std::uint64_t>{v->get<std::uint64_t>()};
  // nlohmann reads non-negative integers as unsigned; anything else is negative,
  // fractional or too large.
  return fail("member " + backticked(name) + " must be a non-negative integer or null");
}

Result<std::vector<std::string>> string_list(const json* v, std::string_view name) {
  std::vector<std::string> out;
  if (!v) return out;
  if (!v->is_array()) return fail("member " + backticked(name) + " must be an array of strings");
  for (const auto& e : *v) {
    if (!e.is_string()) return fail("member " + backticked(name) + " must be an array of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::optional<Credentials>> read_credentials(const json* v) {
  if (!v || v->is_null()) return std::optional<Credentials>{};
  static constexpr Shape<2> shape{{"salt", "secret"}, 2};
  LW_TRY_ASSIGN(auto m, members_of(*v, shape));
  Credentials c;
  LW_TRY_ASSIGN(c.salt, required_string(m[0], "salt"));
  LW_TRY_ASSIGN(c.secret, required_string(m[1], "secret"));
  return std::optional<Credentials>{std::move(c)};
}

Result<std::optional<TwoFactorConfig>> read_two_factor(const json* v) {
  if (!v || v->is_null()) return std::optional<TwoFactorConfig>{};
  static constexpr Shape<3> shape{{"secret", "last_used_step", "recovery_hashes"}, 1};
  LW_TRY_ASSIGN(auto m, members_of(*v, shape));
  TwoFactorConfig t;
  LW_TRY_ASSIGN(t.secret, required_string(m[0], "secret"));
  LW_TRY_ASSIGN(t.last_used_step, optional_u64(m[1], "last_used_step"));
  LW_TRY_ASSIGN(t.recovery_hashes, string_list(m[2], "recovery_hashes"));
  return std::optional<TwoFactorConfig>{std::move(t)};
}

Result<HostConfig> read_config(const json& v) {
  static constexpr Shape<14> shape{{"server", "id", "key", "name", "permanent", "ask_to_accept",
                                    "blank_screen_on_connect", "lock_after_disconnect", "two_factor",
                                    "run_server", "internet", "team_code", "turn_credentials_url", "direct_path"},
                                   5};
  LW_TRY_ASSIGN(auto m, members_of(v, shape));
  HostConfig c;
  LW_TRY_ASSIGN(c.server, required_string(m[0], "server"));
  LW_TRY_ASSIGN(c.id, optional_string(m[1], "id"));
  LW_TRY_ASSIGN(c.key, required_string(m[2], "key"));
  LW_TRY_ASSIGN(c.name, required_string(m[3], "name"));
  LW_TRY_ASSIGN(c.permanent, std::move(read_credentials(m[4])).context("permanent"));
  LW_TRY_ASSIGN(c.ask_to_accept, flag(m[5], "ask_to_accept", true));
  LW_TRY_ASSIGN(c.blank_screen_on_connect, flag(m[6], "blank_screen_on_connect", false));
  LW_TRY_ASSIGN(c.lock_after_disconnect, flag(m[7], "lock_after_disconnect", false));
  LW_TRY_ASSIGN(c.two_factor, std::move(read_two_factor(m[8])).context("two_factor"));
  LW_TRY_ASSIGN(c.run_server, flag(m[9], "run_server", false));
  LW_TRY_ASSIGN(c.internet, flag(m[10], "internet", false));
  LW_TRY_ASSIGN(c.team_code, optional_string(m[11], "team_code"));
  LW_TRY_ASSIGN(c.turn_credentials_url, optional_string(m[12], "turn_credentials_url"));
  LW_TRY_ASSIGN(c.direct_path, flag(m[13], "direct_path", true));
  return c;
}

ordered_json or_null(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// Parses one JSON value, refusing a repeated member in any object. The error
// names a byte offset, never the text itself.
Result<json> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  std::string repeated;
  auto watch_members = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            repeated.empty()) {
          repeated = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  // The library takes a NUL byte for the end of the text, so "{...}\0x" would
  // pass; NUL has no place anywhere in a JSON text.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("not valid JSON (at byte " + std::to_string(nul) + ")");
  }
  json value;
  try {
    value = json::parse(text.begin(), text.end(), watch_members);
  } catch (const json::parse_error& e) {
    return fail("not valid JSON (at byte " + std::to_string(e.byte) + ")");
  } catch (const json::exception&) {
    // A number beyond a double's range comes as out_of_range, not parse_error.
    return fail("not valid JSON (a number out of range)");
  }
  if (!repeated.empty()) {
    return fail("member " + backticked(utf8::truncate_chars(repeated, 40)) + " is given twice");
  }
  return value;
}

}  // namespace

std::string host_config_json(const HostConfig& c) {
  ordered_json root;
  root["server"] = c.server;
  root["id"] = or_null(c.id);
  root["key"] = c.key;
  root["name"] = c.name;
  if (c.permanent) {
    ordered_json p;
    p["salt"] = c.permanent->salt;
    p["secret"] = c.permanent->secret;
    root["permanent"] = std::move(p);
  } else {
    root["permanent"] = nullptr;
  }
  root["ask_to_accept"] = c.ask_to_accept;
  root["blank_screen_on_connect"] = c.blank_screen_on_connect;
  root["lock_after_disconnect"] = c.lock_after_disconnect;
  if (c.two_factor) {
    ordered_json t;
    t["secret"] = c.two_factor->secret;
    t["last_used_step"] = c.two_factor->last_used_step ? ordered_json(*c.two_factor->last_used_step)
                                                       : ordered_json(nullptr);
    t["recovery_hashes"] = ordered_json::array();
    for (const auto& h : c.two_factor->recovery_hashes) t["recovery_hashes"].push_back(h);
    root["two_factor"] = std::move(t);
  } else {
    root["two_factor"] = nullptr;
  }
  root["run_server"] = c.run_server;
  root["internet"] = c.internet;
  root["team_code"] = or_null(c.team_code);
  root["turn_credentials_url"] = or_null(c.turn_credentials_url);
  if (!c.direct_path) root["direct_path"] = false;
  // Invalid UTF-8 in a member becomes U+FFFD: the file must stay readable.
  return root.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<HostConfig> parse_host_config(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail("starts with a byte-order mark");
  if (!utf8::is_valid(text)) return fail("not valid UTF-8");
  LW_TRY_ASSIGN(auto value, parse_strict(text));
  return read_config(value);
}

}  // namespace lw::host
