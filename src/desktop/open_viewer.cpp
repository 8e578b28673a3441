#include "desktop/open_viewer.h"

#include <algorithm>
#include <chrono>

#include "core/utf8.h"
#include "desktop/json_out.h"
#include "net/http_base_url.h"

namespace lw::desktop {

namespace {

using namespace std::chrono_literals;

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool usable_id(const std::optional<std::string>& id) {
  return !id || (id->size() >= 6 && id->size() <= 12 && all_digits(*id));
}

bool usable_server(std::string_view server) {
  if (server.empty()) return true;
  if (!server.starts_with("http://") && !server.starts_with("https://")) return false;
  return std::none_of(server.begin(), server.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

// Four decimal numbers 0-255, one to three digits each, no leading zero.
bool dotted_ipv4(std::string_view s) {
  int parts = 0;
  while (true) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || !all_digits(part)) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

std::string trimmed(std::string_view text) {
  return std::string(utf8::is_valid(text) ? utf8::trim(text) : text);
}

}  // namespace

std::vector<net::Answer> usable_answers(const std::vector<net::Answer>& answers) {
  std::vector<net::Answer> out;
  for (const auto& a : answers)
    if (usable_id(a.id) && usable_server(a.server)) out.push_back(a);
  return out;
}

Result<ViewTarget> resolve_view_target(std::string_view typed, std::string_view configured_server,
                                       const DesktopServices& services) {
  const std::string text = trimmed(typed);
  ViewTarget target;
  std::string server_text;
  if (text.find('.') != std::string::npos) {
    const std::string host = trimmed(std::string_view(text).substr(0, text.find(':')));
    if (!dotted_ipv4(host)) return fail("'" + text + "' is not a valid IP address or ID");
    boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address_v4(host), net::kDiscoveryPort);
    auto answers = usable_answers(services.discover({to}, net::Query::any(), 1500ms, true));
    if (answers.empty())
      return fail("No Lanternwick answered at " + host +
                  ". Make sure Lanternwick is open there and allowed in Windows Firewall.");
    if (!answers.front().id) return fail("That PC is not ready yet (no ID). Try again in a few seconds.");
    target.id = *answers.front().id;
    server_text = answers.front().server;
    target.p2p = false;
  } else {
    std::string digits;
    for (char c : text)
      if (c >= '0' && c <= '9') digits += c;
    if (digits.size() < 6) return fail("Enter a remote ID (9 digits) or an IP address");
    auto answers = usable_answers(services.discover(services.discovery_targets(), net::Query::for_id(digits), 900ms, true));
    if (!answers.empty()) {
      server_text = answers.front().server;
    } else {
      const std::string configured = trimmed(configured_server);
      const bool loopback = configured_server.find("127.0.0.1") != std::string_view::npos ||
                            configured_server.find("localhost") != std::string_view::npos;
      if (!configured.empty() && !loopback) server_text = net::http_base_url(configured_server);
    }
    target.id = digits;
    target.p2p = true;
  }
  if (!server_text.empty()) target.server = net::http_base_url(server_text);
  return target;
}

std::string embed_settings_json(const ViewTarget& target) {
  nlohmann::ordered_json j;
  j["embedded"] = true;
  j["id"] = target.id;
  j["p2p"] = target.p2p;
  j["server"] = target.server ? nlohmann::ordered_json(*target.server) : nlohmann::ordered_json(nullptr);
  return json_text(j);
}

ViewerWindow viewer_window(const ViewTarget& target, std::uint64_t number,
                           std::optional<std::pair<int, int>> work_area) {
  ViewerWindow w;
  w.label = "remote-" + target.id + "-" + std::to_string(number);
  if (work_area) {
    w.width = std::clamp(work_area->first, 1, w.width);
    w.height = std::clamp(work_area->second, 1, w.height);
  }
  w.title = "Lanternwick \u2014 " + target.id;
  w.init_script = "window.__OSTRANE__ = " + embed_settings_json(target) + ";";
  return w;
}

}  // namespace lw::desktop
