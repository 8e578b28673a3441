// The host's direct path where the name server never answers (a network
// namespace whose resolv.conf names a socket that takes queries and never
// replies), as on a LAN whose internet link is down: the ICE servers are ready
// within the STUN probe's time, a direct viewer still gets the host's answer
// within its wait, and the direct path stops at once while a session probes.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "net/net_namespaces_guard.h"
#include "p2p/direct_path_host.h"
#include "platform/name_lookup.h"
#include "support/threads.h"
#include "support/wait_for.h"
#include "support/p2p/direct_road.h"

namespace lw::p2p {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::NetNamespacePair;

// LANTERNWICK_STUN_URLS for one test; each test names servers of its own, so
// that no answer the probe remembers carries over.
class StunUrls {
 public:
  explicit StunUrls(const std::string& urls) { ::setenv(kStunUrlsEnv, urls.c_str(), 1); }
  ~StunUrls() { ::unsetenv(kStunUrlsEnv); }
};

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The host's real ICE server lookup (the probe of the STUN addresses above) in a road on loopback.
void use_real_ice_servers(DirectSessionServices& s) {
  s.ice_servers = default_listener_services(s.blocking).session.ice_servers;
}

#define LW_SILENT_NAME_SERVER_OR_SKIP(pair)                             \
  LW_NETNS_PAIR_OR_SKIP(pair);                                          \
  if (auto silenced = pair->silence_name_server(NetNamespacePair::A); !silenced) \
  GTEST_SKIP() << "skipped: " << silenced.error()

TEST(SilentNameServer, IceServersAreReadyWithinTheProbesTime) {
  LW_SILENT_NAME_SERVER_OR_SKIP(pair);
  const StunUrls stun("stun:stun.ice.hangs.test:19302,stun:stun2.ice.hangs.test:3478");
  pair->run_in(NetNamespacePair::A, [] {
    boost::asio::thread_pool pool(1);
    const auto services = default_listener_services(pool.get_executor());
    const auto start = Clock::now();
    const auto servers = services.session.ice_servers();
    const auto took = Clock::now() - start;
    // 1.5 s for the STUN servers to answer; no TURN credentials address is set.
    // Waiting for the name server took ten seconds.
    EXPECT_LT(took, 5s) << ms(took) << " ms";
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:stun.ice.hangs.test:19302"});
    EXPECT_EQ(servers[1].urls, std::vector<std::string>{"stun:stun2.ice.hangs.test:3478"});
    pool.join();
  });
}

TEST(SilentNameServer, ADirectViewerGetsItsAnswerWithinItsWait) {
  LW_SILENT_NAME_SERVER_OR_SKIP(pair);
  const StunUrls stun("stun:stun.road.hangs.test:19302,stun:stun2.road.hangs.test:3478");
  pair->run_in(NetNamespacePair::A, [] {
    test::DirectRoad road(use_real_ice_servers);
    auto [viewers, sids, trouble] = road.admit(1);
    EXPECT_EQ(sids.size(), 1u);
    EXPECT_EQ(trouble, "");
  });
}

TEST(SilentNameServer, TheDirectPathStopsAtOnceWhileASessionProbes) {
  LW_SILENT_NAME_SERVER_OR_SKIP(pair);
  const StunUrls stun("stun:stun.stop.hangs.test:19302,stun:stun2.stop.hangs.test:3478");
  pair->run_in(NetNamespacePair::A, [&pair] {
    test::DirectRoad road(use_real_ice_servers);
    auto viewer = road.start_viewer();
    // The session starts with the probe as soon as the offer is in.
    const auto offered = Clock::now() + 20s;
    while (Clock::now() < offered && road.topics().posts().empty()) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(road.topics().posts().empty()) << viewer->out_text();
    ASSERT_TRUE(pair->name_asked("stun.stop.hangs.test", 20s)) << "the session's probe asked nothing";
    const auto start = Clock::now();
    road.stop_direct_path();
    const auto took = Clock::now() - start;
    // Tens of milliseconds here, seconds on a busy machine; waiting for the name
    // server took 9.7 s.
    EXPECT_LT(took, 5s) << ms(took) << " ms";
  });
}

// A name the hosts file holds is found without asking the name server.
TEST(SilentNameServer, ANameInTheHostsFileIsFoundWithoutIt) {
  LW_SILENT_NAME_SERVER_OR_SKIP(pair);
  pair->run_in(NetNamespacePair::A, [] {
    std::promise<Result<std::vector<std::string>>> answer;
    platform::NameLookup lookup("localhost", [&](Result<std::vector<std::string>> a) { answer.set_value(std::move(a)); });
    auto got = answer.get_future();
    ASSERT_EQ(got.wait_for(test::kPatience), std::future_status::ready);
    const auto addresses = got.get();
    ASSERT_TRUE(addresses) << addresses.error();
    EXPECT_EQ(*addresses, std::vector<std::string>{"127.0.0.1"});
  });
}

// A look-up the name server never answers ends with its owner: its thread is
// gone, its answer never comes, and the end of its query (which c-ares reports
// to the query's callback as the resolver goes) touches nothing of the call
// that asked, which has returned by then (the sanitizer build checks that).
TEST(SilentNameServer, ALookUpThatHearsNothingEndsWithItsOwner) {
  LW_SILENT_NAME_SERVER_OR_SKIP(pair);
  pair->run_in(NetNamespacePair::A, [] {
    const int before = test::threads_named("lw-lookup");
    std::atomic<bool> answered = false;
    {
      platform::NameLookup lookup("stun.owner.hangs.test", [&](auto) { answered = true; });
      ASSERT_TRUE(test::wait_for([&] { return test::threads_named("lw-lookup") > before; }));
    }
    EXPECT_EQ(test::threads_named("lw-lookup"), before);
    EXPECT_FALSE(answered);
  });
}

}  // namespace
}  // namespace lw::p2p
