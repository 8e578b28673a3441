#include "net/team_code.h"

#include "p2p/http_client.h"
#include "p2p/settings.h"
#include "p2p/topic_service.h"
#include "p2p/topics.h"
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

std::optional<std::string> latest_announced_server(const std::vector<std::string>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->starts_with("https://")) return *it;
  }
  return std::nullopt;
}

std::string team_topic_root() { return p2p::direct_path_settings().topic_service_root; }

namespace {

p2p::HttpOptions team_http_options() {
  p2p::HttpOptions options;
  options.total_timeout = std::chrono::seconds(15);
  options.read_timeout = std::chrono::seconds(15);
  options.ca_file = p2p::direct_path_settings().ca_file;
  return options;
}

}  // namespace

Result<void> publish_to_topic(std::string_view root, std::string_view code, std::string_view message) {
  const std::string topic = team_topic(code);
  // A stored code goes into the request's address: only a safe topic does.
  if (!p2p::is_safe_topic(topic)) return fail("could not publish address: the team code is not valid");
  auto posted = p2p::http_post(std::string(root) + "/" + topic, message, team_http_options());
  if (!posted) return fail("could not publish address: " + posted.error());
  return ok();
}

Result<std::string> lookup_team_server(std::string_view root, std::string_view code) {
  auto messages = p2p::poll_topic(std::string(root), team_topic(code));
  if (!messages) return fail("lookup failed: " + messages.error());
  if (auto server = latest_announced_server(*messages)) return *server;
  return fail(std::string(kNoTeamServerText));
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
