// A viewer who passed the password and waits for the person's approval when
// the person turns the second factor on: it is refused then and there, its
// prompt ends, and an "accept" from that prompt just after lets nobody in.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/channel.h"
#include "core/clock.h"
#include "desktop/commands.h"
#include "desktop/runtime.h"
#include "headless_home.h"
#include "host/admission.h"
#include "host/config.h"
#include "host/totp.h"
#include "protocol/hashes.h"
#include "support/server/peers.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace lw::desktop {
namespace {

using nlohmann::json;

TEST(SecondFactorOn, AViewerWaitingForApprovalIsRefusedAndCannotBeAcceptedLater) {
  lw::test::TempDir home;
  host::HostConfig stored = host::fresh_host_config();
  stored.direct_path = false;
  stored.name = "desk";
  stored.ask_to_accept = true;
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
  auto call = [&](const std::string& name, const std::string& args) {
    return run_command(runtime.desktop(), CommandCall{"main", "lanternwick://app/index.html", true, name, args});
  };
  // The next event of type T; earlier ones of other types are passed over.
  auto next_event = [&]<class T>(T*) -> std::optional<T> {
    for (;;) {
      auto e = events.recv_for(lw::test::kPatience);
      if (!e) return std::nullopt;
      if (auto* wanted = std::get_if<T>(&*e)) return *wanted;
    }
  };
  auto registered = next_event(static_cast<host::status::Registered*>(nullptr));
  ASSERT_TRUE(registered);
  const std::string id = registered->id;

  // Signs in with `password` and no second factor.
  auto sign_in = [&](const std::string& password) {
    auto viewer = lw::test::TestViewer::connect(port, id);
    json challenge = viewer.next();
    if (!challenge.is_object()) challenge = json::object();
    EXPECT_EQ(challenge.value("t", ""), "challenge") << challenge.dump();
    const std::string secret = protocol::password_secret(challenge.value("salt", ""), password);
    viewer.ws->send_text(
        json{{"t", "auth"}, {"proof", protocol::viewer_proof(secret, challenge.value("nonce", ""))},
             {"second_factor_proof", nullptr}}
            .dump());
    return viewer;
  };
  auto waiting = sign_in(runtime.session_password());
  const auto request = next_event(static_cast<host::status::ApprovalRequest*>(nullptr));
  ASSERT_TRUE(request) << "no approval request";

  auto begun = call("begin_two_factor", "{}");
  ASSERT_TRUE(begun) << begun.error();
  auto totp = host::build_totp(json::parse(*begun).at("secret").get<std::string>(), "desk");
  ASSERT_TRUE(totp);
  const auto now = static_cast<std::uint64_t>(lw::system_clock().unix_secs());
  auto confirmed = call("confirm_two_factor", json{{"code", totp->code_at_time(now)}}.dump());
  ASSERT_TRUE(confirmed) << confirmed.error();
  // The prompt's "accept", come just after: too late.
  ASSERT_TRUE(call("respond", json{{"sid", request->sid}, {"accept", true}}.dump()));

  json refused = waiting.next();
  if (!refused.is_object()) refused = json::object();
  EXPECT_EQ(refused.value("t", ""), "rejected") << refused.dump();
  EXPECT_EQ(refused.value("reason", ""), host::kRejectSignInChanged);
  // Its prompt ends; then a viewer whose failure is the next thing the host
  // says: nobody was let in in between.
  auto late = sign_in("not the password");
  bool prompt_ended = false;
  for (;;) {
    auto e = events.recv_for(lw::test::kPatience);
    ASSERT_TRUE(e) << "the wrong password was never told";
    EXPECT_FALSE(std::holds_alternative<host::status::SessionStarted>(*e)) << host::status_event_json(*e);
    if (auto* ended = std::get_if<host::status::SessionEnded>(&*e); ended && ended->sid == request->sid)
      prompt_ended = true;
    if (std::holds_alternative<host::status::AuthFailed>(*e)) break;
  }
  EXPECT_TRUE(prompt_ended);
  runtime.stop();
}

}  // namespace
}  // namespace lw::desktop
