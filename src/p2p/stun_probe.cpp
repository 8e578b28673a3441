#include "p2p/stun_probe.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <stun/stunagent.h>
#include <stun/usages/bind.h>

namespace lw::p2p {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// "stun:host:port" or "stun://host:port" → host and port; nothing for another form.
std::optional<std::pair<std::string, std::string>> host_and_port(std::string_view url) {
  if (!url.starts_with("stun:")) return std::nullopt;
  url.remove_prefix(5);
  if (url.starts_with("//")) url.remove_prefix(2);
  const auto colon = url.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == url.size()) return std::nullopt;
  return std::pair{std::string(url.substr(0, colon)), std::string(url.substr(colon + 1))};
}

const std::uint16_t kKnownAttributes[] = {STUN_ATTRIBUTE_MAPPED_ADDRESS, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS,
                                          STUN_ATTRIBUTE_ERROR_CODE, STUN_ATTRIBUTE_UNKNOWN_ATTRIBUTES, 0};

// One server asked: resolve, send a binding request (again halfway), take a valid response.
struct Probe {
  explicit Probe(asio::io_context& io) : resolver(io), socket(io), resend(io) {
    stun_agent_init(&agent, kKnownAttributes, STUN_COMPATIBILITY_RFC5389, STUN_AGENT_USAGE_USE_FINGERPRINT);
  }

  void start(const std::string& host, const std::string& port, std::chrono::milliseconds wait) {
    resolver.async_resolve(udp::v4(), host, port, [this, wait](boost::system::error_code ec, udp::resolver::results_type r) {
      if (ec || r.empty()) return;
      server = r.begin()->endpoint();
      socket.open(udp::v4(), ec);
      if (ec) return;
      StunMessage msg;
      request_len = stun_usage_bind_create(&agent, &msg, request.data(), request.size());
      if (request_len == 0) return;
      send();
      resend.expires_after(wait / 2);
      resend.async_wait([this](boost::system::error_code e) {
        if (!e && !answered) send();
      });
      receive();
    });
  }

  void send() { socket.async_send_to(asio::buffer(request.data(), request_len), server, [](auto, auto) {}); }

  void receive() {
    socket.async_receive_from(asio::buffer(reply), from, [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      StunMessage msg;
      if (from == server &&
          stun_agent_validate(&agent, &msg, reply.data(), n, nullptr, nullptr) == STUN_VALIDATION_SUCCESS &&
          stun_message_get_class(&msg) == STUN_RESPONSE) {
        answered = true;
        resend.cancel();
        return;
      }
      receive();  // someone else's datagram, or not a response to us
    });
  }

  StunAgent agent;
  udp::resolver resolver;
  udp::socket socket;
  asio::steady_timer resend;
  udp::endpoint server, from;
  std::array<std::uint8_t, STUN_MAX_MESSAGE_SIZE_IPV4> request{};
  std::size_t request_len = 0;
  std::array<std::uint8_t, 1500> reply{};
  bool answered = false;
};

}  // namespace

std::vector<std::string> answering_stun_first(const std::vector<std::string>& urls, std::chrono::milliseconds wait) {
  asio::io_context io;
  std::vector<std::unique_ptr<Probe>> probes;
  for (const auto& url : urls) {
    probes.push_back(std::make_unique<Probe>(io));
    if (auto hp = host_and_port(url)) probes.back()->start(hp->first, hp->second, wait);
  }
  // Until every server answered, or the time is up.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    io.run_one_until(deadline);
    bool all = true;
    for (auto& p : probes) all = all && p->answered;
    if (all || io.stopped()) break;
  }
  std::vector<std::string> answered, silent;
  for (std::size_t i = 0; i < urls.size(); ++i) (probes[i]->answered ? answered : silent).push_back(urls[i]);
  answered.insert(answered.end(), silent.begin(), silent.end());
  return answered;
}

std::vector<std::string> answering_stun_first_cached(const std::vector<std::string>& urls,
                                                     std::chrono::milliseconds wait, std::chrono::seconds keep) {
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::vector<std::string> ordered;
  };
  // Never destroyed: sessions may still ask while the program ends.
  static auto* mu = new std::mutex;
  static auto* cache = new std::map<std::vector<std::string>, Entry>;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(*mu);
    if (auto it = cache->find(urls); it != cache->end() && now - it->second.at < keep) return it->second.ordered;
  }
  auto ordered = answering_stun_first(urls, wait);  // no lock held while asking
  std::lock_guard lock(*mu);
  if (cache->size() > 16) cache->clear();
  (*cache)[urls] = Entry{now, ordered};
  return ordered;
}

}  // namespace lw::p2p
