#include "support/p2p/direct_road.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "p2p/topic_service.h"
#include "p2p/topics.h"
#include "support/p2p/loopback_listener.h"

namespace lw::test {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

lw::server::ServerOptions server_options(const lw::Clock* clock) {
  auto o = TestServer::defaults();
  if (clock) o.clock = clock;
  return o;
}

}  // namespace

DirectRoad::DirectRoad(std::function<void(p2p::DirectSessionServices&)> tune, const lw::Clock* server_clock)
    : server_(server_options(server_clock)), host_(TestHost::connect(server_.port())) {
  const std::string base = topics_.url();
  direct_ = std::make_unique<p2p::DirectPathHost>([base, tune](asio::any_io_executor blocking) {
    p2p::ListenerServices s = loopback_listener_services(base, std::move(blocking));
    if (tune) tune(s.session);
    return s;
  });
  direct_->set_target({host_.id, "ws://127.0.0.1:" + std::to_string(server_.port()) + "/ws/viewer", host_.direct_token});
  if (!topics_.wait_for_subscribe_requests(host_topic(), 1)) throw std::runtime_error("the host did not subscribe");
}

DirectRoad::~DirectRoad() = default;

std::string DirectRoad::host_topic() const { return p2p::p2p_topic(host_.id); }

DirectRoad::Viewer DirectRoad::start_viewer(const std::string& address) {
  const std::string connect = json{{"t", "connect"}, {"id", host_.id}}.dump();
  return std::make_unique<Process>(LW_DIRECT_VIEWER, std::vector<std::string>{host_.id, connect},
                                   std::map<std::string, std::string>{{"OSTRANE_SIGNAL_URL", topics_.url()},
                                                                      {"LANTERNWICK_ICE_ADDRESSES", address}});
}

void DirectRoad::challenge_incoming(Clock::duration wait) {
  for (auto m = next_of("incoming", wait); m.is_object(); m = next_of("incoming", Clock::duration::zero())) {
    host_.ws->send_text(json{{"t", "challenge"},
                             {"sid", m.value("sid", 0u)},
                             {"salt", "5a17"},
                             {"nonce", "n0nce" + std::to_string(challenged_.size())},
                             {"two_factor", false}}
                            .dump());
    challenged_.push_back(std::move(m));
  }
}

std::optional<double> DirectRoad::until_challenged(Process& viewer, Clock::duration limit) {
  const auto start = Clock::now();
  const std::regex settled(R"(^(says \{"t":"challenge".*|failed.*|closed)$)");
  while (Clock::now() < start + limit) {
    challenge_incoming(std::chrono::milliseconds(20));
    if (auto m = viewer.wait_out(settled, std::chrono::milliseconds(20)); !m.empty()) {
      if (!m.str(1).starts_with("says")) return std::nullopt;
      return std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  return std::nullopt;
}

DirectRoad::Admitted DirectRoad::admit(int n, Clock::duration limit, const std::string& address) {
  Admitted out;
  for (int i = 0; i < n; ++i) out.viewers.push_back(start_viewer(address));
  const auto deadline = Clock::now() + limit;
  // What settles a viewer: the first text it got from the host, or why it failed.
  const std::regex last_word("^(text \\d+|failed.*)$");
  std::vector<std::string> said(n);
  int failed = 0;
  // The host's news is awaited until every viewer got in or said it failed,
  // so that a failure ends the wait in the viewer's time, not at the limit.
  while (static_cast<int>(out.sids.size()) + failed < n && Clock::now() < deadline) {
    const auto incoming = next_of("incoming", std::min<Clock::duration>(200ms, deadline - Clock::now()));
    if (incoming.is_object()) {
      const auto sid = incoming.value("sid", 0u);
      host_.ws->send_text(
          json{{"t", "accept"}, {"sid", sid}, {"width", 64}, {"height", 64}, {"name", "pc"}, {"os", "x"}}.dump());
      out.sids.insert(sid);
      continue;
    }
    // (A wait of a millisecond or less reads nothing.)
    for (int i = 0; i < n; ++i) {
      if (!said[i].empty()) continue;
      if (auto m = out.viewers[i]->wait_out(last_word, 20ms); !m.empty()) {
        said[i] = m.str(1);
        if (said[i].starts_with("failed")) ++failed;
      }
    }
  }
  for (int i = 0; i < n; ++i) {
    if (said[i].empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (auto m = out.viewers[i]->wait_out(last_word, std::max(left, 20ms)); !m.empty()) said[i] = m.str(1);
    }
    if (said[i].empty() || said[i].starts_with("failed"))
      out.trouble += "a viewer did not get in: " + out.viewers[i]->out_text() + "\n";
  }
  return out;
}

json DirectRoad::next_of(const std::string& t, Clock::duration limit) {
  for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
    if (it->value("t", "") != t) continue;
    json m = std::move(*it);
    inbox_.erase(it);
    return m;
  }
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto m = host_.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!m.is_object()) continue;
    if (m.value("t", "") == t) return m;
    if (inbox_.size() < 10'000) inbox_.push_back(std::move(m));
  }
  return nullptr;
}

std::map<std::uint32_t, double> DirectRoad::until_left(const std::set<std::uint32_t>& sids, Clock::time_point since,
                                                       Clock::duration limit) {
  std::map<std::uint32_t, double> left;
  const auto deadline = since + limit;
  while (left.size() < sids.size() && Clock::now() < deadline) {
    auto m = next_of("viewer_left", deadline - Clock::now());
    if (!m.is_object() || !sids.contains(m.value("sid", 0u))) continue;
    left[m.value("sid", 0u)] = std::chrono::duration<double>(Clock::now() - since).count();
  }
  return left;
}

std::set<std::uint32_t> DirectRoad::audited(const std::string& event, const std::set<std::uint32_t>& sids,
                                            Clock::duration limit) const {
  const auto deadline = Clock::now() + limit;
  std::set<std::uint32_t> out;
  for (;;) {
    std::ifstream in(server_.data_dir() / "audit.log");
    std::string line;
    while (std::getline(in, line)) {
      auto e = json::parse(line, nullptr, false);
      if (!e.is_object() || e.value("event", "") != event) continue;
      if (auto sid = e.value("sid", 0u); sids.contains(sid)) out.insert(sid);
    }
    if (out.size() == sids.size() || Clock::now() >= deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace lw::test
