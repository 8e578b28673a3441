#include "support/server/cutting_relay.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lw::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Link {
  int client = -1;
  int server = -1;
  std::atomic<bool> cut{false};
  ~Link() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

}  // namespace

struct CuttingRelay::State {
  int listener = -1;
  std::uint16_t port = 0;
  std::uint16_t server_port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  std::string needle;
  bool turning_away = false;
  int cuts = 0;
  std::vector<std::shared_ptr<Link>> links;
  std::vector<std::thread> pumps;
  std::thread acceptor;

  void cut(Link& link) {
    if (link.cut.exchange(true)) return;
    // Turning away before either end can see the cut: a test that reopens the
    // relay once its client saw it reopens it for good.
    {
      std::lock_guard lock(mu);
      ++cuts;
      turning_away = true;
    }
    // The server sees the client go; the client reads what it was given, then
    // the end. The client's side stays open to swallow what it still sends.
    ::shutdown(link.server, SHUT_RDWR);
    ::shutdown(link.client, SHUT_WR);
  }

  // True when `seen` holds the needle still sought; it is sought no longer.
  bool claims_needle(std::string_view seen) {
    std::lock_guard lock(mu);
    if (needle.empty() || seen.find(needle) == std::string_view::npos) return false;
    needle.clear();
    return true;
  }

  std::size_t needle_size() const {
    std::lock_guard lock(mu);
    return needle.size();
  }

  void server_to_client(const std::shared_ptr<Link>& link) {
    std::string tail;  // the end of what came before, for a needle split across reads
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(link->server, buf, sizeof buf, 0);
      if (n <= 0 || link->cut) break;
      const std::string_view got(buf, static_cast<std::size_t>(n));
      const std::string seen = tail + std::string(got);
      const bool found = claims_needle(seen);
      if (!send_all(link->client, got)) break;
      if (found) {
        cut(*link);
        break;
      }
      const std::size_t keep = needle_size();
      tail = seen.substr(seen.size() - std::min(seen.size(), keep));
    }
    if (!link->cut) ::shutdown(link->client, SHUT_WR);
  }

  void client_to_server(const std::shared_ptr<Link>& link) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(link->client, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (link->cut) continue;  // reaches no one
      (void)send_all(link->server, std::string_view(buf, static_cast<std::size_t>(n)));
    }
    if (!link->cut) ::shutdown(link->server, SHUT_WR);
  }

  void accept_loop() {
    for (;;) {
      const int client = ::accept(listener, nullptr, nullptr);
      if (stopping) {
        if (client >= 0) ::close(client);
        return;
      }
      if (client < 0) continue;
      {
        std::lock_guard lock(mu);
        if (turning_away) {
          ::close(client);
          continue;
        }
      }
      auto link = std::make_shared<Link>();
      link->client = client;
      link->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = loopback(server_port);
      if (link->server < 0 || ::connect(link->server, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        continue;  // the link closes both
      }
      std::lock_guard lock(mu);
      links.push_back(link);
      pumps.emplace_back([this, link] { server_to_client(link); });
      pumps.emplace_back([this, link] { client_to_server(link); });
    }
  }
};

CuttingRelay::CuttingRelay(std::uint16_t server_port) : state_(std::make_shared<State>()) {
  state_->server_port = server_port;
  state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in any_port = loopback(0);
  if (state_->listener < 0 ||
      ::bind(state_->listener, reinterpret_cast<const sockaddr*>(&any_port), sizeof any_port) != 0 ||
      ::listen(state_->listener, 16) != 0) {
    if (state_->listener >= 0) ::close(state_->listener);
    throw std::runtime_error("the relay could not listen on 127.0.0.1");
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&bound), &len);
  state_->port = ntohs(bound.sin_port);
  state_->acceptor = std::thread([s = state_.get()] { s->accept_loop(); });
}

CuttingRelay::~CuttingRelay() {
  auto& s = *state_;
  s.stopping = true;
  ::shutdown(s.listener, SHUT_RDWR);  // accept() returns
  s.acceptor.join();
  ::close(s.listener);
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(s.mu);
    for (auto& link : s.links) {
      link->cut = true;
      ::shutdown(link->server, SHUT_RDWR);
      ::shutdown(link->client, SHUT_RDWR);
    }
    pumps = std::move(s.pumps);
  }
  for (auto& t : pumps) t.join();
}

std::uint16_t CuttingRelay::port() const { return state_->port; }

void CuttingRelay::cut_after(std::string needle) {
  std::lock_guard lock(state_->mu);
  state_->needle = std::move(needle);
}

void CuttingRelay::open() {
  std::lock_guard lock(state_->mu);
  state_->turning_away = false;
}

int CuttingRelay::cuts() const {
  std::lock_guard lock(state_->mu);
  return state_->cuts;
}

}  // namespace lw::test
