// A person setting the desktop up changes its server and name again and
// again within a minute: the host registers again for each change that alters
// what the server holds, none for one that does not, stays online throughout,
// and a viewer then reaches the host itself, not a refusal of the server.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>

#include "core/channel.h"
#include "desktop/commands.h"
#include "desktop/runtime.h"
#include "headless_home.h"
#include "host/config.h"
#include "host/host_url.h"
#include "host/run_host.h"
#include "support/server/peers.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace lw::desktop {
namespace {

using namespace std::chrono_literals;

// What a change makes the host do.
enum class Then { Stays, Registers, HasNoServer };

struct Change {
  const char* command;
  std::string args;
  Then then;
};

std::string server_args(const std::string& server, const std::string& name) {
  return nlohmann::json{{"server", server}, {"name", name}}.dump();
}

TEST(SettingsChanges, TenChangesInAMinuteKeepTheHostOnline) {
  lw::test::TempDir home;
  host::HostConfig stored = host::fresh_host_config();
  stored.direct_path = false;
  stored.name = "desk";
  ASSERT_TRUE(lw::test::headless_home(home, stored));

  auto [events_tx, events] = lw::channel<host::HostStatusEvent>();
  auto lock = claim_host_settings();
  ASSERT_TRUE(lock) << lock.error();
  RuntimeOptions options;
  options.server_port = 0;  // the one the system gives it
  options.direct_path = false;
  options.on_event = [tx = std::move(events_tx)](const host::HostStatusEvent& e) { tx.send(e); };
  DesktopRuntime runtime(std::move(options), std::move(lock).value());
  runtime.setup(nullptr, [](int) {});
  const std::uint16_t port = runtime.desktop().state.server->port();

  // The next event that settles where the host is: registered, or offline
  // (and why); a connecting one is passed over.
  auto settled = [&]() -> std::optional<host::HostStatusEvent> {
    for (;;) {
      auto e = events.recv_for(lw::test::kPatience);
      if (!e) return std::nullopt;
      if (std::holds_alternative<host::status::Registered>(*e) || std::holds_alternative<host::status::Disconnected>(*e))
        return e;
    }
  };
  auto first = settled();
  ASSERT_TRUE(first && std::holds_alternative<host::status::Registered>(*first))
      << (first ? host::status_event_json(*first) : "nothing");
  const std::string id = std::get<host::status::Registered>(*first).id;

  const std::string own = host::own_server_address();
  const std::string no_server(host::kNoServerReason);
  const std::vector<Change> changes{
      {"enable_lan_server", R"({"enable":false})", Then::Stays},
      {"enable_lan_server", R"({"enable":true})", Then::Stays},  // the server it has already
      {"set_server", server_args(own, "desk 1"), Then::Registers},
      {"set_server", server_args("", ""), Then::HasNoServer},
      {"set_server", server_args(own, ""), Then::Registers},
      {"set_server", server_args(own, "desk 2"), Then::Registers},
      {"set_server", server_args(" " + own + " ", "desk 2"), Then::Stays},
      {"set_server", server_args(own, "desk 3"), Then::Registers},
      {"set_server", server_args(own, "desk 4"), Then::Registers},
      {"set_server", server_args(own, "desk 5"), Then::Registers},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(std::string(change.command) + " " + change.args);
    auto done = run_command(runtime.desktop(),
                            CommandCall{"main", "lanternwick://app/index.html", true, change.command, change.args});
    ASSERT_TRUE(done) << done.error();
    if (change.then == Then::Stays) continue;
    // Offline on the way only for a new registration, or for want of a server.
    const std::string passing[] = {host::status_event_json(host::status::Disconnected{"reconnecting"}),
                                   host::status_event_json(host::status::Disconnected{no_server})};
    for (;;) {
      auto then = settled();
      ASSERT_TRUE(then) << "the host neither registered nor went offline";
      if (change.then == Then::Registers && std::holds_alternative<host::status::Registered>(*then)) break;
      const std::string said = host::status_event_json(*then);
      if (change.then == Then::HasNoServer && said == passing[1]) break;
      ASSERT_TRUE(said == passing[0] || said == passing[1]) << said;
    }
  }
  // Nothing more came: no change that kept what the server holds made the
  // host register again.
  EXPECT_FALSE(events.try_recv());

  auto viewer = lw::test::TestViewer::connect(port, id);
  const auto answer = viewer.next();
  EXPECT_EQ(answer.value("t", ""), "challenge") << answer.dump();
  runtime.stop();
}

}  // namespace
}  // namespace lw::desktop
