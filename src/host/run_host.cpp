#include "host/run_host.h"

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

// A share in [0, 1); a hook that strays outside is held to it.
double draw(const RunHostTiming& timing) {
  const double share = timing.draw_share ? timing.draw_share() : random_share();
  return share >= 0 && share < 1 ? share : 0;
}

}  // namespace

std::chrono::steady_clock::duration reconnect_wait(int step, std::optional<std::chrono::seconds> retry_after,
                                                   double share, std::chrono::steady_clock::duration unit) {
  using Duration = std::chrono::steady_clock::duration;
  const double units = retry_after ? static_cast<double>(retry_after->count()) + share : step * share;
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
  int backoff = 1;
  for (;;) {
    std::string url;
    if (session.server_for_run) {
      if (!lw::utf8::trim(*session.server_for_run).empty()) url = host_socket_url(*session.server_for_run);
    } else {
      std::lock_guard lock(session.config->mu);
      const std::string& configured = session.config->value.server;
      if (!lw::utf8::trim(configured).empty())
        url = host_socket_url(server_in_this_run(configured, session.own_server_port));
    }
    session.connected_url = url;
    if (url.empty()) {
      session.status.send(status::Disconnected{std::string(kNoServerReason)});
      co_await wait_without_server(commands, timing.no_server_wait);
      continue;
    }
    session.status.send(status::Connecting{url});
    auto attempt = co_await ws_connect_attempt(url, timing.connect);
    std::string reason;
    std::optional<std::chrono::seconds> retry_after;
    if (attempt.client) {
      auto end = co_await host_session_loop(std::move(attempt.client.value()), session, outgoing, commands,
                                            timing.session);
      reason = std::move(end.reason);
      retry_after = end.retry_after;
      // A server that refused the registration is asked again no sooner
      // than one that could not be reached, unless it said when.
      if (end.registered) backoff = 1;
    } else if (attempt.busy) {
      reason = std::string(kServerBusyReason);
      // A busy server that does not say when is asked again in a second or so.
      retry_after = attempt.retry_after.value_or(std::chrono::seconds(1));
    } else {
      reason = "cannot reach server: " + attempt.client.error();
    }
    log()->warn("disconnected: {}", lw::printable(reason));
    session.status.send(status::Disconnected{reason});
    reset_viewer_sessions(session);
    const ReconnectWait wait{backoff, retry_after,
                             reconnect_wait(backoff, retry_after, draw(timing), timing.backoff_unit)};
    if (timing.on_wait) timing.on_wait(wait);
    co_await sleep_for(wait.wait);
    // The server said when: it is up, and the next wait starts from the first step.
    backoff = retry_after ? 1 : next_backoff(backoff);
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
