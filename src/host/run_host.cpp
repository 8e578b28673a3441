#include "host/run_host.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/channel_asio.h"
#include "core/log.h"
#include "core/utf8.h"
#include "host/admission.h"
#include "host/host_url.h"
#include "platform/random.h"
#include "protocol/refusals.h"

namespace lw::host {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

auto log() { return lw::logger("ostrane_host"); }

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// With no server set: 3 s, cut short by any command, which is dropped.
asio::awaitable<void> wait_without_server(CommandReceiver& commands, std::chrono::steady_clock::duration d) {
  if (!commands.closed()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto which = co_await (lw::async_wait_ready(commands, asio::use_awaitable) ||
                           timer.async_wait(asio::use_awaitable));
    if (which.index() == 0) (void)commands.try_recv();
  } else {
    co_await sleep_for(d);
  }
}

// Completes once a Reconnect has come: what the server holds has changed.
// Every command queued with it is taken too, so that changes made one after
// another lead to one registration. Other commands mean nothing while the
// host is offline (no viewer is with it) and are dropped. A closed queue
// never completes it.
asio::awaitable<void> reconnect_asked(CommandReceiver& commands) {
  for (;;) {
    bool asked = false;
    lw::RecvStatus status = lw::RecvStatus::Value;
    while (auto command = commands.try_recv(&status)) asked |= std::holds_alternative<command::Reconnect>(*command);
    if (asked) co_return;
    if (status == lw::RecvStatus::Closed) {
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::use_awaitable);  // ends only when cancelled
    }
    co_await lw::async_wait_ready(commands, asio::use_awaitable);
  }
}

// One attempt at `url`, given up for a Reconnect that comes first (none then).
asio::awaitable<std::optional<WsConnectAttempt>> connect_unless_changed(std::string url, CommandReceiver& commands,
                                                                        WsConnectOptions options) {
  // Named: GCC 12 destroys the temporaries of a co_await's full expression twice.
  auto asked = reconnect_asked(commands);
  auto connect = ws_connect_attempt(std::move(url), std::move(options));
  auto which = co_await (std::move(asked) || std::move(connect));
  if (which.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(which));
}

// Waits `d`; false when a Reconnect ended the wait first.
asio::awaitable<bool> wait_unless_changed(CommandReceiver& commands, std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto asked = reconnect_asked(commands);
  auto which = co_await (std::move(asked) || timer.async_wait(asio::use_awaitable));
  co_return which.index() == 1;
}

// Where the back-off stands: its step, and how long the host has waited in
// all since its last steady session or since its settings changed.
struct Backoff {
  int step = 1;
  std::chrono::steady_clock::duration waited{};

  // After `wait`, when the host asked again as it should. Every failure grows
  // the step, a busy or refusing server's too: what it said of when to come
  // back is a floor of the next wait, never a reason to come back sooner.
  void after(const ReconnectWait& wait, std::chrono::steady_clock::duration unit) {
    waited += wait.wait;
    step = next_backoff(step, waited >= kLongFailureSecs * unit);
  }
};

// A share in [0, 1); a hook that strays outside is held to it.
double draw(const RunHostTiming& timing) {
  const double share = timing.draw_share ? timing.draw_share() : random_share();
  return share >= 0 && share < 1 ? share : 0;
}

}  // namespace

std::chrono::steady_clock::duration reconnect_wait(int step, std::optional<std::chrono::seconds> retry_after,
                                                   double share, std::chrono::steady_clock::duration unit) {
  using Duration = std::chrono::steady_clock::duration;
  const double half = step / 2.0;
  double floor = std::max(1.0, half);
  if (retry_after) floor = std::max(floor, static_cast<double>(retry_after->count()));
  const double units = floor + share * std::max(1.0, half);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(unit.count() * units));
}

double random_share() {
  std::uint8_t b[8];
  platform::system_random(b);
  std::uint64_t w = 0;
  for (std::uint8_t byte : b) w = w << 8 | byte;
  // The top 53 bits: every double in [0, 1) of that spacing, evenly.
  return static_cast<double>(w >> 11) * 0x1p-53;
}

asio::awaitable<void> run_host_loop(HostSession& session, screen::OutgoingReceiver& outgoing,
                                    CommandReceiver& commands, RunHostTiming timing) {
  Backoff backoff;
  // The server refused the host's id as another device's, and the host has
  // said so: the same refusal again is not said again.
  bool refused_for_good = false;
  for (;;) {
    std::string url;
    if (session.server_for_run) {
      if (!lw::utf8::trim(*session.server_for_run).empty()) url = host_socket_url(*session.server_for_run);
    } else {
      std::lock_guard lock(session.config->mu);
      const std::string& configured = session.config->value.server;
      if (!lw::utf8::trim(configured).empty())
        url = host_socket_url(server_in_this_run(configured, session.own_server_port()));
    }
    session.connected_url = url;
    if (url.empty()) {
      session.status.send(status::Disconnected{std::string(kNoServerReason)});
      co_await wait_without_server(commands, timing.no_server_wait);
      continue;
    }
    if (!refused_for_good) session.status.send(status::Connecting{url});
    auto attempt = co_await connect_unless_changed(url, commands, timing.connect);
    if (!attempt) {  // new settings: a new start, at once
      backoff = {};
      refused_for_good = false;
      continue;
    }
    std::string reason;
    std::optional<std::chrono::seconds> retry_after;
    bool for_good = false;
    if (attempt->client) {
      const auto opened = std::chrono::steady_clock::now();
      auto end = co_await host_session_loop(std::move(attempt->client.value()), session, outgoing, commands,
                                            timing.session);
      reason = std::move(end.reason);
      retry_after = end.retry_after;
      // Only a session that stayed up, or one the shell ended for new
      // settings, starts the back-off again: a server that refused the
      // registration, or a road that drops each connection soon after it
      // opened, is asked again no sooner than one that could not be reached.
      if (std::chrono::steady_clock::now() - opened >= kSteadySessionSecs * timing.backoff_unit ||
          reason == kReconnectingReason)
        backoff = {};
      for_good = !end.registered && reason == protocol::kIdOfAnotherDevice;
    } else if (attempt->busy) {
      reason = std::string(kServerBusyReason);
      // A failure like any other, with a floor when the server said when.
      retry_after = attempt->retry_after;
    } else {
      reason = "cannot reach server: " + attempt->client.error();
    }
    if (!(for_good && refused_for_good)) {
      log()->warn("disconnected: {}", lw::printable(reason));
      session.status.send(status::Disconnected{reason});
    }
    refused_for_good = for_good;
    reset_viewer_sessions(session);
    // A refusal that asking again cannot change waits the longest step:
    // only new settings help, and their Reconnect ends the wait at once.
    const int step = for_good ? kLongestBackoffSecs : backoff.step;
    const ReconnectWait wait{step, retry_after, reconnect_wait(step, retry_after, draw(timing), timing.backoff_unit)};
    if (timing.on_wait) timing.on_wait(wait);
    if (!co_await wait_unless_changed(commands, wait.wait)) {
      backoff = {};
      refused_for_good = false;
    } else if (!for_good) {
      backoff.after(wait, timing.backoff_unit);
    }
  }
}

asio::awaitable<Result<void>> run_host(RunHostInputs inputs, RunHostTiming timing) {
  auto [out_tx, out_rx] = screen::outgoing_queue();
  auto geometry = std::make_shared<screen::MonitorGeometry>();
  auto active_sids = std::make_shared<screen::ActiveSids>();

  auto workers = inputs.start_workers(WorkerInputs{inputs.screen_source_maker, out_tx, geometry, active_sids,
                                                   inputs.config, inputs.status, inputs.clock});
  if (!workers) co_return std::move(workers).take_error();

  HostSession session;
  // Moved, not copied: the threads end when the session's senders are gone.
  session.video = std::move(workers->video);
  session.input = std::move(workers->input);
  session.config = inputs.config;
  session.config_saver = inputs.config_saver;
  session.outgoing = out_tx;
  session.server_for_run = inputs.server_for_run;
  session.own_server_port = inputs.own_server_port;
  session.secrets = inputs.secrets;
  session.status = inputs.status;
  session.geometry = geometry;
  session.active_sids = active_sids;
  session.clock = inputs.clock;
  session.approvals_answered = inputs.approvals_answered;
  if (inputs.failures) session.failures = inputs.failures;
  session.lock_workstation = workers->lock_workstation;
  // The run task keeps one sender of its own, so the queue never closes under a session.
  screen::OutgoingSender keep_open = out_tx;
  // When the task is cancelled the viewers end with it, so the video thread can stop.
  struct EndViewersOnExit {
    HostSession& s;
    ~EndViewersOnExit() { reset_viewer_sessions(s); }
  } end_viewers{session};

  co_await run_host_loop(session, out_rx, inputs.commands, std::move(timing));
  co_return lw::ok();
}

}  // namespace lw::host
