#include "p2p/direct_path_host.h"

#include <cstdlib>
#include <stop_token>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/log.h"
#include "core/stop_scope.h"
#include "p2p/ice_servers.h"
#include "p2p/stun_probe.h"
#include "p2p/turn_credentials_cache.h"

namespace lw::p2p {

namespace asio = boost::asio;

namespace {
// How long the STUN servers may take to answer before the session goes on.
constexpr std::chrono::milliseconds kStunProbeWait{1500};
}  // namespace

std::vector<std::string> host_stun_urls() {
  const char* env = std::getenv(kStunUrlsEnv);
  if (!env) return default_stun_urls();
  std::vector<std::string> out;
  std::string_view rest = env;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

ListenerServices default_listener_services(asio::any_io_executor blocking, HostSignIn sign_in) {
  ListenerServices s;
  s.subscribe = [](const std::string& topic) { return start_subscription(topic); };
  s.session.ice_servers = [turn = std::make_shared<TurnCredentialsCache>()] {
    std::vector<IceServer> servers;
    // The engine uses the first STUN address; both are asked which answers.
    for (auto& url : answering_stun_first_cached(host_stun_urls(), kStunProbeWait))
      servers.push_back(IceServer{{url}, "", ""});
    auto turn_url = turn_credentials_url();
    if (is_blank(turn_url)) return servers;
    auto [entries, fetched] = turn->get(*turn_url);
    if (!entries) {
      // Said once per request, not once per session that goes on without.
      if (fetched)
        lw::logger("ostrane_host::p2p")->warn("TURN is unavailable; trying direct ICE only: {}", entries.error());
      return servers;
    }
    for (auto& e : *entries) servers.push_back(IceServer{e.urls, e.username, e.credential});
    return servers;
  };
  s.session.stun_servers = [] {
    std::vector<IceServer> servers;
    for (auto& url : host_stun_urls()) servers.push_back(IceServer{{url}, "", ""});
    return servers;
  };
  s.session.relay_url = [] { return relay_url().value_or(std::string()); };
  s.session.post_signal = [](const std::string& topic, const std::string& payload) {
    return post_signal(topic, payload);
  };
  s.session.sign_in = std::move(sign_in);
  s.session.blocking = std::move(blocking);
  return s;
}

std::string viewer_address_for(std::string_view host_socket_address) {
  std::string out(host_socket_address);
  constexpr std::string_view from = "/ws/host", to = "/ws/viewer";
  for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
    out.replace(at, from.size(), to);
  return out;
}

struct DirectPathHost::Impl {
  // Requested at the end: the blocking work under way (the STUN probe, the
  // TURN request, an answer's post) ends at once.
  std::stop_source stop;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::thread_pool blocking{4};
  std::vector<std::thread> io_threads;
  std::optional<WatchSender<std::optional<P2pListenTarget>>> target{std::in_place, std::nullopt};
  std::thread listener;
};

DirectPathHost::DirectPathHost(HostSignIn sign_in)
    : DirectPathHost([sign_in = std::move(sign_in)](asio::any_io_executor blocking) {
        return default_listener_services(std::move(blocking), sign_in);
      }) {}

DirectPathHost::DirectPathHost(std::function<ListenerServices(asio::any_io_executor)> make_services)
    : impl_(std::make_unique<Impl>()) {
  ListenerServices made = make_services(impl_->blocking.get_executor());
  // The host's stop is the stop of every blocking call its sessions make.
  if (made.session.ice_servers) {
    made.session.ice_servers = [inner = std::move(made.session.ice_servers), stop = impl_->stop.get_token()] {
      const StopScope scope(stop);
      return inner();
    };
  }
  if (made.session.post_signal) {
    made.session.post_signal = [inner = std::move(made.session.post_signal), stop = impl_->stop.get_token()](
                                   const std::string& topic, const std::string& payload) {
      const StopScope scope(stop);
      return inner(topic, payload);
    };
  }
  auto services = std::make_shared<const ListenerServices>(std::move(made));
  for (int i = 0; i < 2; ++i) impl_->io_threads.emplace_back([io = &impl_->io] { io->run(); });
  impl_->listener = std::thread([watch = impl_->target->subscribe(), io = impl_->io.get_executor(), services] {
    run_p2p_listener(watch, io, services);
  });
}

DirectPathHost::~DirectPathHost() {
  impl_->target.reset();  // the listener ends with its target's writer
  impl_->listener.join();
  impl_->work.reset();
  impl_->io.stop();  // sessions still running are dropped with their connections
  // After the loop's stop, so that no session goes on with what a cut-short
  // call gave back (a peer connection for a host that is going away).
  impl_->stop.request_stop();
  for (auto& t : impl_->io_threads) t.join();
  impl_->blocking.stop();
  impl_->blocking.join();
}

void DirectPathHost::set_target(P2pListenTarget target) { impl_->target->send(std::move(target)); }

}  // namespace lw::p2p
