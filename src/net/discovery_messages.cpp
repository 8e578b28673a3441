// The discovery datagrams: writers and strict readers that take any bytes.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "net/lan_discovery.h"

namespace lw::net {

namespace {

using ordered = nlohmann::ordered_json;

std::string compact(const ordered& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<nlohmann::json> parse_object(std::string_view datagram) {
  // The library takes a NUL byte for the end of the input, so an object
  // followed by NUL and anything at all would pass; JSON text never holds one
  // (inside a string it must be escaped), so a datagram with one is refused.
  if (datagram.find('\0') != std::string_view::npos) return std::nullopt;
  auto value = nlohmann::json::parse(datagram, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

bool is_host_id(std::string_view id) {
  return id.size() >= 6 && id.size() <= 12 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An http(s) address with something after the scheme and no blanks or control
// characters, so it can be shown, opened and connected to as it is.
bool is_server_address(std::string_view s) {
  std::string_view rest;
  if (s.starts_with("http://")) {
    rest = s.substr(7);
  } else if (s.starts_with("https://")) {
    rest = s.substr(8);
  } else {
    return false;
  }
  if (rest.empty() || s.size() > 1024) return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

}  // namespace

std::string encode_query(const Query& query) {
  ordered out;
  switch (query.kind) {
    case Query::Kind::Id:
      out["q"] = "id";
      out["id"] = query.id;
      break;
    case Query::Kind::Server:
      out["q"] = "server";
      break;
    case Query::Kind::Any:
      out["q"] = "any";
      break;
  }
  return compact(out);
}

std::optional<Query> parse_query(std::string_view datagram) {
  auto value = parse_object(datagram);
  if (!value) return std::nullopt;
  auto q = value->find("q");
  if (q == value->end() || !q->is_string()) return std::nullopt;
  const auto& kind = q->get_ref<const std::string&>();
  if (kind == "server") return Query::server();
  if (kind == "any") return Query::any();
  if (kind == "id") {
    auto id = value->find("id");
    if (id == value->end() || !id->is_string()) return std::nullopt;
    return Query::for_id(id->get<std::string>());
  }
  return std::nullopt;
}

std::string serialize_answer(const Answer& answer) {
  ordered out;
  out["id"] = answer.id ? ordered(*answer.id) : ordered(nullptr);
  out["name"] = answer.name;
  out["server"] = answer.server;
  out["is_server"] = answer.is_server;
  return compact(out);
}

std::optional<Answer> parse_answer(std::string_view datagram) {
  auto value = parse_object(datagram);
  if (!value) return std::nullopt;
  auto name = value->find("name");
  auto server = value->find("server");
  auto is_server = value->find("is_server");
  if (name == value->end() || !name->is_string() || server == value->end() || !server->is_string() ||
      is_server == value->end() || !is_server->is_boolean())
    return std::nullopt;
  Answer answer;
  if (auto id = value->find("id"); id != value->end() && !id->is_null()) {
    if (!id->is_string() || !is_host_id(id->get_ref<const std::string&>())) return std::nullopt;
    answer.id = id->get<std::string>();
  }
  answer.name = name->get<std::string>();
  answer.server = server->get<std::string>();
  answer.is_server = is_server->get<bool>();
  if (!is_server_address(answer.server)) return std::nullopt;
  return answer;
}

std::string answers_json(const std::vector<Answer>& answers) {
  std::string out = "[";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i) out += ',';
    out += serialize_answer(answers[i]);
  }
  out += ']';
  return out;
}

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

std::string advertised_url(std::string_view server, const std::optional<boost::asio::ip::address_v4>& local_ip) {
  std::string out(server);
  if (!local_ip) return out;
  const std::string ip = local_ip->to_string();
  replace_all(out, "127.0.0.1", ip);
  replace_all(out, "localhost", ip);
  return out;
}

std::optional<Answer> answer_query(const Query& query, const LanAnnouncement& announced,
                                   const std::optional<boost::asio::ip::address_v4>& local_ip) {
  switch (query.kind) {
    case Query::Kind::Id:
      if (!announced.id || *announced.id != query.id) return std::nullopt;
      [[fallthrough]];
    case Query::Kind::Any:
      if (announced.server.empty()) return std::nullopt;
      return Answer{announced.id, announced.name, advertised_url(announced.server, local_ip), announced.server_running};
    case Query::Kind::Server:
      // Without an address facing the querier there is nothing it could connect
      // to, so no answer is sent.
      if (!announced.server_running || !local_ip) return std::nullopt;
      return Answer{announced.id, announced.name,
                    "http://" + local_ip->to_string() + ":" + std::to_string(announced.port), true};
  }
  return std::nullopt;
}

}  // namespace lw::net
