// The host's direct-path services for tests: offers and answers through the
// topic service stand-in at `base`, no STUN or TURN, candidates on loopback.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/host_listener.h"
#include "p2p/topic_service.h"

namespace lw::test {

inline p2p::ListenerServices loopback_listener_services(const std::string& base, boost::asio::any_io_executor blocking) {
  p2p::ListenerServices s;
  s.subscribe = [base](const std::string& topic) { return p2p::start_subscription_at(base, topic); };
  s.session.ice_servers = [] { return std::vector<p2p::IceServer>{}; };
  s.session.relay_url = [] { return std::string(); };
  s.session.post_signal = [base](const std::string& topic, const std::string& payload) {
    return p2p::post_to_topic(base, topic, payload);
  };
  s.session.blocking = std::move(blocking);
  s.session.local_addresses = {"127.0.0.1"};
  return s;
}

}  // namespace lw::test
