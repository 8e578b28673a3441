// Two network namespaces joined by a veth pair, for tests that broadcast: what
// they send stays inside the pair. Side A is 10.211.0.1/24 (with a default route
// through B, so route look-ups towards the internet succeed without leaving),
// side B is 10.211.0.2/24. Needs the privileges to create namespaces; without
// them create() says why, and the test skips.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/result.h"

namespace lw::test {

class NetNamespacePair {
 public:
  enum Side { A = 0, B = 1 };

  static Result<std::unique_ptr<NetNamespacePair>> create();
  ~NetNamespacePair();
  NetNamespacePair(const NetNamespacePair&) = delete;
  NetNamespacePair& operator=(const NetNamespacePair&) = delete;

  static constexpr const char* kAddressA = "10.211.0.1";
  static constexpr const char* kAddressB = "10.211.0.2";
  static constexpr const char* kBroadcast = "10.211.0.255";

  // Gives `side` a name server that never answers: a socket on the other
  // side's port 53 that takes queries and never replies, named in a
  // resolv.conf that programs run there with `ip netns exec` and the threads
  // of spawn_in() read instead of the system's.
  Result<void> silence_name_server(Side side);
  // The queries that silent name server took so far are dropped, unanswered.
  void drop_name_queries() const;
  // Waits at most `limit` for a query naming `host` (one that came since the
  // last drop counts too); the queries read meanwhile stay unanswered.
  bool name_asked(std::string_view host, std::chrono::milliseconds limit) const;

  // A thread that entered the side's namespace before running `fn`: every
  // socket it opens lives there (also when later used from another thread),
  // and the threads and programs it starts are there too.
  std::thread spawn_in(Side side, std::function<void()> fn) const;
  void run_in(Side side, std::function<void()> fn) const;

  const std::string& name(Side side) const { return names_[side]; }
  // The side's end of the link between the two.
  std::string interface(Side side) const { return link_ + (side == A ? "a" : "b"); }
  // Runs `ip ARGS` in the side's namespace.
  Result<void> ip(Side side, const std::string& args) const;

 private:
  NetNamespacePair() = default;
  std::string names_[2];
  std::string link_;
  bool own_resolv_conf_[2] = {false, false};
  int silent_name_server_ = -1;
};

}  // namespace lw::test
