#include "p2p/ice_servers.h"

#include <mutex>

#include "core/utf8.h"
#include "p2p/http_client.h"
#include "p2p/settings.h"

namespace lw::p2p {
namespace {

struct Setting {
  std::mutex mu;
  std::optional<std::string> value;

  void store(std::optional<std::string> v) {
    std::lock_guard lock(mu);
    value = std::move(v);
  }
  std::optional<std::string> copy() {
    std::lock_guard lock(mu);
    return value;
  }
};

Setting& turn_url_setting() {
  static Setting s;
  return s;
}

Setting& relay_url_setting() {
  static Setting s;
  return s;
}

bool usable_scheme(std::string_view url) {
  return url.starts_with("stun:") || url.starts_with("stuns:") || url.starts_with("turn:") ||
         url.starts_with("turns:");
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the reader's error.
std::string reader_error(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  return utf8::sanitize(utf8::truncate_chars(what, 200));
}

}  // namespace

std::vector<std::string> default_stun_urls() { return direct_path_settings().stun_urls; }

void store_turn_credentials_url(std::optional<std::string> url) { turn_url_setting().store(std::move(url)); }
void store_relay_url(std::optional<std::string> url) { relay_url_setting().store(std::move(url)); }
std::optional<std::string> turn_credentials_url() { return turn_url_setting().copy(); }
std::optional<std::string> relay_url() { return relay_url_setting().copy(); }

Result<std::optional<std::string>> typed_turn_credentials_url(std::string_view typed) {
  const std::string_view url = utf8::is_valid(typed) ? utf8::trim(typed) : typed;
  if (url.empty()) return std::optional<std::string>();
  if (!url.starts_with("https://")) return fail("TURN credentials URL must use HTTPS.");
  return std::optional<std::string>(std::string(url));
}

bool is_blank(const std::optional<std::string>& text) {
  if (!text) return true;
  if (!utf8::is_valid(*text)) return false;
  return utf8::trim(*text).empty();
}

Result<std::vector<IceServerEntry>> parse_turn_credentials(std::string_view body) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return fail("invalid TURN credentials response: " + reader_error(e));
  }
  if (!value.is_array()) return fail("TURN credentials endpoint must return an ICE server array.");
  std::vector<IceServerEntry> entries;
  bool has_turn = false;
  for (const auto& element : value) {
    if (!element.is_object()) continue;
    const auto urls = element.find("urls");
    if (urls == element.end()) continue;
    std::vector<std::string> texts;
    if (urls->is_string()) {
      texts.push_back(urls->get<std::string>());
    } else if (urls->is_array()) {
      for (const auto& u : *urls) {
        if (u.is_string()) texts.push_back(u.get<std::string>());
      }
    }
    IceServerEntry entry;
    for (auto& url : texts) {
      if (!usable_scheme(url)) continue;
      if (url.starts_with("turn:") || url.starts_with("turns:")) has_turn = true;
      entry.urls.push_back(std::move(url));
    }
    if (entry.urls.empty()) continue;
    if (auto u = element.find("username"); u != element.end() && u->is_string()) entry.username = u->get<std::string>();
    if (auto c = element.find("credential"); c != element.end() && c->is_string()) entry.credential = c->get<std::string>();
    entries.push_back(std::move(entry));
  }
  if (!has_turn) return fail("TURN credentials response did not contain a usable TURN server.");
  return entries;
}

Result<std::vector<IceServerEntry>> fetch_turn_credentials(const std::string& url) {
  if (!url.starts_with("https://")) return fail("TURN credentials endpoint must use HTTPS.");
  HttpOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.read_timeout = std::chrono::seconds(15);
  options.max_body = 10u << 20;
  options.ca_file = direct_path_settings().ca_file;
  auto response = http_get(url, options);
  if (!response) {
    // A body over the limit is a failure to read the answer, not of the request.
    if (response.error().starts_with("response body is larger")) {
      return fail("could not read TURN credentials response: " + response.error());
    }
    return fail("TURN credentials request failed: " + response.error());
  }
  if (!utf8::is_valid(response->body)) {
    return fail("could not read TURN credentials response: response body is not valid UTF-8");
  }
  return parse_turn_credentials(response->body);
}

nlohmann::json ice_server_list(const std::vector<std::string>& stun_urls, const std::vector<IceServerEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& url : stun_urls) list.push_back({{"urls", url}});
  for (const auto& e : entries) {
    // Members in alphabetical order, as the page expects: credential, urls, username.
    list.push_back({{"credential", e.credential}, {"urls", e.urls}, {"username", e.username}});
  }
  return list;
}

Result<nlohmann::json> turn_ice_servers() {
  const auto stun = default_stun_urls();
  const auto url = turn_credentials_url();
  if (is_blank(url)) return ice_server_list(stun, {});
  LW_TRY_ASSIGN(auto entries, fetch_turn_credentials(*url));
  return ice_server_list(stun, entries);
}

}  // namespace lw::p2p
