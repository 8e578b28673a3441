// What `lanternwick host` runs of the direct path: the listener on its own
// thread, the sessions on a small Asio runtime, and a pool for blocking work
// (the TURN request and the answer's post).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/watch.h"
#include "p2p/host_listener.h"

namespace lw::p2p {

// Replaces the built-in STUN addresses of the host's sessions: a comma-separated
// list, empty for none (tests, closed networks).
inline constexpr const char* kStunUrlsEnv = "LANTERNWICK_STUN_URLS";

// The STUN addresses of the host's sessions: LANTERNWICK_STUN_URLS when set,
// else the built-in ones.
std::vector<std::string> host_stun_urls();

// The real services: the topic service, the built-in STUN addresses, TURN
// credentials when a credentials address is set (fetched once for every
// session while they last, turn_credentials_cache.h), the relay address, and
// what the window's sign-in asks of the host from `sign_in`.
ListenerServices default_listener_services(boost::asio::any_io_executor blocking, HostSignIn sign_in = {});

// The viewer endpoint of the server the host registered with: its host socket
// address with every "/ws/host" replaced by "/ws/viewer".
std::string viewer_address_for(std::string_view host_socket_address);

class DirectPathHost {
 public:
  // The real services; `sign_in` gives what the window's sign-in over a
  // channel asks of the host (channel_sign_in.h).
  explicit DirectPathHost(HostSignIn sign_in = {});
  // `make_services` gets the pool for blocking work.
  explicit DirectPathHost(std::function<ListenerServices(boost::asio::any_io_executor)> make_services);
  ~DirectPathHost();  // ends the listener and every session
  DirectPathHost(const DirectPathHost&) = delete;
  DirectPathHost& operator=(const DirectPathHost&) = delete;

  // Written after every registration of the host agent, also when unchanged.
  void set_target(P2pListenTarget target);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lw::p2p
