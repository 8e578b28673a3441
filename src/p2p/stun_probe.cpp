#include "p2p/stun_probe.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <stun/stunagent.h>
#include <stun/usages/bind.h>

#include "core/stop_scope.h"
#include "platform/name_lookup.h"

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

// One server asked: its name looked up, a binding request sent (again halfway
// through the time left), a valid response taken. Settled once it answered or
// can no longer answer: nothing is left to wait for.
struct Probe {
  explicit Probe(asio::io_context& io) : socket(io), resend(io) {
    stun_agent_init(&agent, kKnownAttributes, STUN_COMPATIBILITY_RFC5389, STUN_AGENT_USAGE_USE_FINGERPRINT);
  }

  // On the probe's loop, once the address is known.
  void start(udp::endpoint to, std::chrono::steady_clock::time_point deadline) {
    server = to;
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (ec) return fail();
    StunMessage msg;
    request_len = stun_usage_bind_create(&agent, &msg, request.data(), request.size());
    if (request_len == 0) return fail();
    send(true);
    const auto now = std::chrono::steady_clock::now();
    resend.expires_at(now + (std::max(deadline, now) - now) / 2);
    resend.async_wait([this](boost::system::error_code e) {
      if (!e && !answered) send(false);
    });
    receive();
  }

  // A first request the system refuses to send (no route, the network is
  // down) leaves nothing to wait for. A refused resend does not: the first
  // request went out, and its answer may still come.
  void send(bool first) {
    socket.async_send_to(asio::buffer(request.data(), request_len), server,
                         [this, first](boost::system::error_code ec, std::size_t) {
                           if (ec && first) fail();
                         });
  }

  void fail() {
    failed = true;
    resend.cancel();
  }

  bool settled() const { return answered || failed; }

  void receive() {
    socket.async_receive_from(asio::buffer(reply), from, [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return fail();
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
  udp::socket socket;
  asio::steady_timer resend;
  udp::endpoint server, from;
  std::array<std::uint8_t, STUN_MAX_MESSAGE_SIZE_IPV4> request{};
  std::size_t request_len = 0;
  std::array<std::uint8_t, 1500> reply{};
  bool answered = false;
  bool failed = false;  // no answer can come any more
  // Last: gone first, so its answer never reaches a probe being torn down.
  std::unique_ptr<platform::NameLookup> lookup;
};

std::optional<std::uint16_t> port_number(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

}  // namespace

std::vector<std::string> answering_stun_first(const std::vector<std::string>& urls, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  asio::io_context io;
  // Names are looked up off the loop, which waits for them until the time is up.
  auto work = asio::make_work_guard(io);
  std::vector<std::unique_ptr<Probe>> probes;
  for (const auto& url : urls) {
    probes.push_back(std::make_unique<Probe>(io));
    Probe* probe = probes.back().get();
    const auto hp = host_and_port(url);
    const auto port = hp ? port_number(hp->second) : std::nullopt;
    if (!port) {
      probe->failed = true;
      continue;
    }
    // All names at once: one that hangs holds up no other. The outcome goes
    // to the loop either way, which may then have nothing left to wait for.
    probe->lookup = std::make_unique<platform::NameLookup>(
        hp->first, [&io, probe, port = *port, deadline](Result<std::vector<std::string>> addresses) {
          if (addresses && !addresses->empty()) {
            boost::system::error_code ec;
            const auto address = asio::ip::make_address_v4(addresses->front(), ec);
            if (!ec) {
              asio::post(io, [probe, to = udp::endpoint(address, port), deadline] { probe->start(to, deadline); });
              return;
            }
          }
          asio::post(io, [probe] { probe->fail(); });
        });
  }
  {
    // Until every server answered or can no longer answer, the time is up or
    // the caller stops.
    const std::stop_callback on_stop(current_stop_token(), [&io] { io.stop(); });
    const auto all_settled = [&probes] {
      return std::ranges::all_of(probes, [](const auto& p) { return p->settled(); });
    };
    while (!all_settled() && !io.stopped() && std::chrono::steady_clock::now() < deadline)
      io.run_one_until(deadline);
  }
  // Look-ups still under way are left to end on their own.
  for (auto& p : probes) p->lookup.reset();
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
  if (current_stop_token().stop_requested()) return ordered;  // cut short: not what the servers said
  std::lock_guard lock(*mu);
  if (cache->size() > 16) cache->clear();
  (*cache)[urls] = Entry{now, ordered};
  return ordered;
}

}  // namespace lw::p2p
