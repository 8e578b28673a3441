// A run whose embedded server takes the port the system gives it (port 0, as
// the tests ask): the host connects to the port the server got and a viewer
// reaches it there, whether the server starts with the run or later, from the
// main window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "core/channel.h"
#include "desktop/commands.h"
#include "desktop/runtime.h"
#include "headless_home.h"
#include "host/config.h"
#include "host/host_url.h"
#include "support/server/peers.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace lw::desktop {
namespace {

TEST(OwnServerPort, PortZeroMeansThePortTheServerGotForTheWholeRun) {
  struct Case {
    const char* what;
    bool with_the_run;
  };
  for (const Case& c : {Case{"started with the run", true}, Case{"started from the main window", false}}) {
    SCOPED_TRACE(c.what);
    lw::test::TempDir home;
    host::HostConfig stored = host::fresh_host_config();
    stored.direct_path = false;
    if (!c.with_the_run) {
      stored.server = host::own_server_address();
      stored.run_server = false;
    }
    ASSERT_TRUE(lw::test::headless_home(home, stored));

    auto [events_tx, events] = lw::channel<host::HostStatusEvent>();
    auto lock = claim_host_settings();
    ASSERT_TRUE(lock) << lock.error();
    RuntimeOptions options;
    options.server_port = 0;
    options.direct_path = false;
    options.on_event = [tx = std::move(events_tx)](const host::HostStatusEvent& e) { tx.send(e); };
    DesktopRuntime runtime(std::move(options), std::move(lock).value());
    runtime.setup(nullptr, [](int) {});
    const EmbeddedServer& server = *runtime.desktop().state.server;
    if (!c.with_the_run) {
      ASSERT_EQ(server.state().kind, ServerState::Kind::Off);
      auto enabled = run_command(runtime.desktop(), CommandCall{"main", "lanternwick://app/index.html", true,
                                                                "enable_lan_server", R"({"enable":true})"});
      ASSERT_TRUE(enabled) << enabled.error();
    }
    ASSERT_EQ(server.state().kind, ServerState::Kind::Running) << server.state().text;
    const std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(runtime.server_in_this_run(), "http://127.0.0.1:" + std::to_string(port));

    // A server that runs from the start is there at the host's first try; one
    // started later, at a try after it (the tries before it fail).
    std::optional<host::status::Registered> registered;
    const auto deadline = std::chrono::steady_clock::now() + lw::test::kPatience;
    while (!registered) {
      auto e = events.recv_for(std::max(deadline - std::chrono::steady_clock::now(), {}));
      ASSERT_TRUE(e) << "the host never registered";
      if (auto* r = std::get_if<host::status::Registered>(&*e)) registered = *r;
      if (auto* d = std::get_if<host::status::Disconnected>(&*e); d && c.with_the_run) FAIL() << d->reason;
    }
    EXPECT_EQ(registered->server, "ws://127.0.0.1:" + std::to_string(port) + "/ws/host");
    auto viewer = lw::test::TestViewer::connect(port, registered->id);
    const auto answer = viewer.next();
    EXPECT_EQ(answer.value("t", ""), "challenge") << answer.dump();
    runtime.stop();
  }
}

}  // namespace
}  // namespace lw::desktop
