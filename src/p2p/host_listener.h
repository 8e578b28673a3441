// The host's listener: once the host is registered it listens on its topic for
// viewers' offers and starts one direct session per acceptable offer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/channel.h"
#include "core/watch.h"
#include "p2p/direct_session.h"
#include "p2p/session_slots.h"
#include "p2p/topic_service.h"

namespace lw::p2p {

// Where the listener listens: the id the server registered this host under and
// the websocket address of the same server's viewer endpoint.
// With the token the server gave the host's connection for its direct
// channels (empty when it gave none), their connects name their far end.
struct P2pListenTarget {
  std::string host_id;
  std::string viewer_address;
  std::string direct_token = {};
  bool operator==(const P2pListenTarget&) const = default;
};

using ListenTargetWatch = WatchReceiver<std::optional<P2pListenTarget>>;

struct ListenerServices {
  std::function<Subscription(const std::string& topic)> subscribe;
  DirectSessionServices session;
  // How many sessions run at once, and who makes room (session_slots.h).
  SlotLimits slots;
};

// Runs the listener on the calling thread until the target's writer goes away.
// Sessions run on their own strands of `io`.
void run_p2p_listener(ListenTargetWatch target, boost::asio::any_io_executor io,
                      std::shared_ptr<const ListenerServices> services);

// Direct sessions that may run at the same time (session_slots.h says who
// makes room when all are taken; else further offers are dropped). An offer
// takes a slot only once it passed every check (its form, its session
// description, not a replay of one served lately), and a negotiation that does
// not open in time gives it back at once.
inline constexpr int kMaxLiveSessions = SlotLimits{}.sessions;

// Starts one session for `offer` on a strand of `io`, holding `slot` while it
// runs, and logs how it failed.
void start_p2p_session(boost::asio::any_io_executor io, Envelope offer, ChannelTarget target,
                       std::shared_ptr<const ListenerServices> services, SlotLease slot);

}  // namespace lw::p2p
