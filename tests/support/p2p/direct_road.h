// The direct road on loopback for tests and benchmarks: a real server with a
// scripted host on it, the topic-service stand-in, the host's direct path
// listening for that host (the engine `lanternwick host` runs), and direct
// viewers as processes of their own (tests/support/p2p/direct_viewer_main.cpp),
// which can be killed, frozen, or told to leave by closing their input.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "p2p/direct_path_host.h"
#include "support/p2p/topic_service_stand_in.h"
#include "support/process.h"
#include "support/server/peers.h"
#include "support/server/test_server.h"

namespace lw::test {

class DirectRoad {
 public:
  using Clock = std::chrono::steady_clock;
  using Viewer = std::unique_ptr<Process>;

  struct Admitted {
    std::vector<Viewer> viewers;
    std::set<std::uint32_t> sids;  // of the viewers the host admitted
    std::string trouble;           // what went wrong for those that did not get in
  };

  // `tune` may change the session settings of the host's direct path;
  // `server_clock` is the server's (tests that must not race its minutes
  // give one that stands still).
  explicit DirectRoad(std::function<void(p2p::DirectSessionServices&)> tune = {},
                      const lw::Clock* server_clock = nullptr);
  ~DirectRoad();

  // Starts `n` viewer processes at once (their ICE on the loopback `address`)
  // and admits every one that asks. The limit is longer than a viewer's own
  // waits add up to (more than thirty seconds on a busy machine), so that one
  // that fails says why.
  Admitted admit(int n, Clock::duration limit = std::chrono::seconds(90), const std::string& address = "127.0.0.1");

  // Starts one viewer process whose ICE runs on the loopback `address` (a far
  // end of its own: 127.0.0.2, 127.0.0.3, ...); nobody admits it.
  Viewer start_viewer(const std::string& address = "127.0.0.1");

  // Answers every incoming the host got, waiting at most `wait` for the
  // first, with a challenge, as a host with a password does.
  void challenge_incoming(Clock::duration wait);
  // The incoming messages answered so far.
  const std::vector<nlohmann::json>& challenged() const { return challenged_; }
  // Challenging every incoming meanwhile, waits until `viewer` says it got
  // its challenge: the seconds that took, or none when it failed, closed or
  // `limit` passed first.
  std::optional<double> until_challenged(Process& viewer, Clock::duration limit);

  // Ends the host's direct path (as the host's stop does) and waits for it.
  void stop_direct_path() { direct_.reset(); }

  // The next message of type `t` the host got (others wait for their turn); null on time-out.
  nlohmann::json next_of(const std::string& t, Clock::duration limit);

  // Waits (at most `limit` from `since`) for viewer_left of every one of `sids`;
  // the seconds each took, for those that left.
  std::map<std::uint32_t, double> until_left(const std::set<std::uint32_t>& sids, Clock::time_point since,
                                             Clock::duration limit);

  // Those of `sids` the audit log names for `event`, waiting at most `limit` for
  // all of them: the log is written behind the messages peers get.
  std::set<std::uint32_t> audited(const std::string& event, const std::set<std::uint32_t>& sids,
                                  Clock::duration limit) const;

  TestHost& host() { return host_; }
  TopicServiceStandIn& topics() { return topics_; }
  std::string host_topic() const;

 private:
  TestServer server_;
  TopicServiceStandIn topics_;
  TestHost host_;
  std::deque<nlohmann::json> inbox_;  // what the host got and nobody asked for yet
  std::vector<nlohmann::json> challenged_;
  std::unique_ptr<p2p::DirectPathHost> direct_;
};

}  // namespace lw::test
