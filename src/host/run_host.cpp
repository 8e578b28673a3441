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

}  // namespace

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
    auto connection = co_await ws_connect(url, timing.connect);
    std::string reason;
    if (connection) {
      auto end = co_await host_session_loop(std::move(connection.value()), session, outgoing, commands,
                                            timing.session);
      reason = std::move(end.reason);
      // A server that refused the registration is asked again no sooner
      // than one that could not be reached.
      if (end.registered) backoff = 1;
    } else {
      reason = "cannot reach server: " + connection.error();
    }
    log()->warn("disconnected: {}", lw::printable(reason));
    session.status.send(status::Disconnected{reason});
    reset_viewer_sessions(session);
    if (timing.on_backoff) timing.on_backoff(backoff);
    co_await sleep_for(timing.backoff_unit * backoff);
    backoff = next_backoff(backoff);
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
