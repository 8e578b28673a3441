// A desktop whose LAN discovery port another program holds: other PCs cannot
// find it by its address, so its status line and get_info say so and why; once
// the port is free it takes it and answers again. Run inside a network
// namespace of the test's own, where the port is the test's to hold.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "core/channel.h"
#include "desktop/commands.h"
#include "desktop/runtime.h"
#include "headless_home.h"
#include "host/config.h"
#include "net/lan_discovery.h"
#include "support/net/net_namespaces.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace lw::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(DiscoveryStatus, APortHeldElsewhereIsSaidWithWhyAndTakenOnceItFrees) {
  auto made = lw::test::NetNamespacePair::create();
  if (!made) GTEST_SKIP() << "skipped: " << made.error();
  auto pair = std::move(made).value();

  lw::test::TempDir home;
  host::HostConfig stored = host::fresh_host_config();
  stored.direct_path = false;
  stored.name = "desk";
  ASSERT_TRUE(lw::test::headless_home(home, stored));

  pair->run_in(lw::test::NetNamespacePair::B, [&] {
    // Another program's socket on the discovery port, before the desktop starts.
    asio::io_context io;
    asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), net::kDiscoveryPort));

    auto [events_tx, events] = lw::channel<host::HostStatusEvent>();
    auto lock = claim_host_settings();
    ASSERT_TRUE(lock) << lock.error();
    RuntimeOptions options;
    options.server_port = 0;  // the one the system gives it
    options.direct_path = false;
    options.on_event = [tx = std::move(events_tx)](const host::HostStatusEvent& e) { tx.send(e); };
    // What the headless front end prints as status lines (on the runtime's loop).
    auto said = std::make_shared<host::Locked<std::vector<std::optional<std::string>>>>();
    options.on_discovery = [said](const std::optional<std::string>& off) {
      std::lock_guard lock(said->mu);
      said->value.push_back(off);
    };
    DesktopRuntime runtime(std::move(options), std::move(lock).value());
    runtime.setup(nullptr, [](int) {});
    auto info = [&] {
      auto got = run_command(runtime.desktop(), CommandCall{"main", "lanternwick://app/index.html", true, "get_info", "{}"});
      return got ? json::parse(got.value()) : json::object();
    };

    // The responder tried the port as the loop started, before any registration.
    bool registered = false;
    while (!registered) {
      auto e = events.recv_for(lw::test::kPatience);
      ASSERT_TRUE(e) << "the host never registered";
      registered = std::holds_alternative<host::status::Registered>(*e);
    }
    const json off = info();
    ASSERT_EQ(off.value("discovery_off", json()), "another program holds UDP port 21119") << off.dump();
    EXPECT_EQ(off.value("status", ""), "Ready \u00b7 Discovery by address is off: another program holds UDP port 21119");

    holder.close();
    EXPECT_TRUE(lw::test::wait_for([&] { return info().value("discovery_off", json(0)).is_null(); }))
        << "still off once the port was free: " << info().dump();
    EXPECT_EQ(info().value("status", ""), "Ready");
    {
      std::lock_guard lock(said->mu);
      EXPECT_EQ(said->value, (std::vector<std::optional<std::string>>{"another program holds UDP port 21119",
                                                                        std::nullopt}));
    }
    // And it answers by address again.
    const asio::ip::udp::endpoint own(asio::ip::make_address("127.0.0.1"), net::kDiscoveryPort);
    const auto answers = net::discover_blocking({own}, net::Query::any(), 10s, true);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].name, "desk");
    runtime.stop();
  });
}

}  // namespace
}  // namespace lw::desktop
