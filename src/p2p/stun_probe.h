// The WebRTC engine's ICE agent (libnice) takes one STUN server, where the
// direct path has two (the second on port 3478 for networks that block the
// first's 19302). So the two are asked first: the engine gets them with those
// that answered a STUN binding request first, and uses the first of the list.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace lw::p2p {

// `urls` ("stun:host:port" or "stun://host:port") with those whose server
// answered a binding request within `wait` first, each group in its order.
// Blocking for at most about `wait`, whatever the name server does: the names
// are looked up and the servers asked at the same time. It returns as soon as
// nothing is left to wait for: every server answered, or its name or address
// could not be had, or its datagrams could not be sent. A stop of the calling
// thread (core/stop_scope.h) ends it at once, with the list as it is.
std::vector<std::string> answering_stun_first(const std::vector<std::string>& urls, std::chrono::milliseconds wait);

// The same, remembered for `keep` per list, so that a burst of sessions asks
// once; a list cut short by a stop is not remembered.
std::vector<std::string> answering_stun_first_cached(const std::vector<std::string>& urls,
                                                     std::chrono::milliseconds wait,
                                                     std::chrono::seconds keep = std::chrono::minutes(5));

}  // namespace lw::p2p
