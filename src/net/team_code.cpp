#include "net/team_code.h"

#include <nlohmann/json.hpp>

#include "protocol/hashes.h"

namespace lw::net {

std::string team_code_from_hex(std::string_view hex16) {
  std::string code;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    const unsigned a = static_cast<unsigned char>(hex16[i]);
    const unsigned b = static_cast<unsigned char>(hex16[i + 8]);
    code += kTeamCodeAlphabet[(7 * a + b) % 32];
  }
  return code;
}

std::string new_team_code() { return team_code_from_hex(protocol::random_hex(8)); }

std::string team_topic(std::string_view code) {
  std::string topic = "gannetry-";
  for (char c : code) {
    if (c == '-') continue;
    topic += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return topic;
}

Result<std::string> normalize_team_code(std::string_view typed) {
  std::string kept;
  for (char c : typed) {
    if (c >= 'a' && c <= 'z') {
      kept += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      kept += c;
    }
    if (kept.size() > 8) break;
  }
  if (kept.size() != 8) return fail(std::string(kTeamCodeFormatText));
  return kept.substr(0, 4) + "-" + kept.substr(4);
}

std::optional<std::string> latest_announced_server(std::string_view poll_body) {
  std::optional<std::string> candidate;
  std::size_t start = 0;
  while (start <= poll_body.size()) {
    std::size_t end = poll_body.find('\n', start);
    std::string_view line = poll_body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!value.is_discarded() && value.is_object()) {
      auto event = value.find("event");
      auto message = value.find("message");
      if (event != value.end() && *event == "message" && message != value.end() && message->is_string() &&
          message->get_ref<const std::string&>().starts_with("https://"))
        candidate = message->get<std::string>();
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return candidate;
}

Result<std::string> join_team(std::string_view root, std::string_view typed, const host::SharedConfig& config,
                              const host::CommandSender& commands,
                              const std::function<Result<void>(const host::HostConfig&)>& save) {
  LW_TRY_ASSIGN(std::string code, normalize_team_code(typed));
  LW_TRY_ASSIGN(std::string server, lookup_team_server(root, code));
  {
    std::lock_guard lock(config->mu);
    config->value.team_code = code;
    config->value.server = server;
    LW_TRY(save(config->value));
  }
  commands.send(host::command::Reconnect{});  // a closed channel is ignored
  return server;
}

}  // namespace lw::net
