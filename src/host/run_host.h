// The host agent's run task: builds the agent's state, starts the screen, input
// and privacy threads, then connects to the configured server again and again,
// one session at a time, for as long as it runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/host_session.h"
#include "host/session_loop.h"
#include "host/shared_records.h"
#include "host/ws_client.h"
#include "screen/outgoing.h"
#include "screen/screen_source.h"

namespace lw::host {

inline constexpr std::string_view kNoServerReason = "No server set \u2014 open Settings";
// What the host says while a busy server (503) keeps it out.
inline constexpr std::string_view kServerBusyReason = "server busy; trying again shortly";
// The top step of the back-off in a host's first minute of failures. A wait
// at this step is at most the step (see reconnect_wait), so such a host asks
// again within 8 s: a crowd that lost its server for less than a minute
// is back within 10 s of its return.
inline constexpr int kMaxBackoffSecs = 8;
// The top step once a host has waited a minute in all without a steady
// session: a server gone that long is asked a few times a minute, not every
// few seconds. A refusal that asking again cannot change waits this step at once.
inline constexpr int kLongestBackoffSecs = 60;
// How long a host waits in all, in back-off seconds, before its steps grow
// past kMaxBackoffSecs: its failures have lasted at least that long.
inline constexpr int kLongFailureSecs = 60;
// A session that stayed up this long shows that the server and the road to it
// work: the back-off starts again from its first step. A registration alone
// does not, or a proxy that drops each connection just after it opened would
// have the host back at once, again and again.
inline constexpr int kSteadySessionSecs = 30;

// The step after `backoff`: doubled, at most kMaxBackoffSecs, or at most
// kLongestBackoffSecs once the host has failed for long.
constexpr int next_backoff(int backoff, bool failed_long) {
  const int top = failed_long ? kLongestBackoffSecs : kMaxBackoffSecs;
  return backoff * 2 < top ? backoff * 2 : top;
}

// One wait before connecting again.
struct ReconnectWait {
  int step = 1;  // the back-off step, in seconds
  // The server said when it would take the host: the wait is no shorter.
  std::optional<std::chrono::seconds> retry_after;
  std::chrono::steady_clock::duration wait{};
};

// The wait before the next attempt, `share` (in [0, 1)) being a random draw.
// Its floor is a second, half the step, and what the server said, whichever
// is longest; on top comes a share of half the step (of a second at least),
// so that hosts that lost the same server, or were refused together, come
// back spread out and not all at one moment, yet none sooner than its step
// allows: with the steps of the first minute (1, 2, 4, 8 s) no host asks more
// than 20 times a minute. `unit` is one second (tests shorten it).
std::chrono::steady_clock::duration reconnect_wait(int step, std::optional<std::chrono::seconds> retry_after,
                                                   double share, std::chrono::steady_clock::duration unit);

// A share in [0, 1) drawn from the platform's random source.
double random_share();

struct RunHostTiming {
  SessionTiming session;
  // Length of one "second" of the reconnection back-off (tests shorten it).
  std::chrono::steady_clock::duration backoff_unit = std::chrono::seconds(1);
  std::chrono::steady_clock::duration no_server_wait = std::chrono::seconds(3);
  WsConnectOptions connect;
  // Draws each wait's share (tests hand in fixed ones).
  std::function<double()> draw_share = random_share;
  // Called before each reconnection wait.
  std::function<void(const ReconnectWait&)> on_wait;
};

// What the worker threads need from the run task.
struct WorkerInputs {
  screen::ScreenSourceMaker screen_source_maker;
  screen::OutgoingSender outgoing;
  screen::SharedMonitorGeometry geometry;
  screen::SharedActiveSids active_sids;
  SharedConfig config;
  StatusSender status;
  const lw::Clock* clock = &lw::system_clock();
};

// The running video, input and privacy threads as the agent uses them.
struct HostWorkers {
  screen::VideoCommandSender video;
  screen::InputCommandSender input;
  // Starts the lock-after-disconnect thread (empty: locking is not available).
  std::function<void()> lock_workstation;
  // Owns the threads: dropping it stops them (the display's power restored).
  std::shared_ptr<void> threads;
};

// Starts the workers; a failure to start one ends the run task with its message.
using StartWorkers = std::function<Result<HostWorkers>(WorkerInputs)>;

// What the shell hands the agent.
struct RunHostInputs {
  SharedConfig config;
  std::shared_ptr<ConfigSaver> config_saver;  // saves the agent's changes to `config`
  std::optional<std::string> server_for_run;  // in place of the configured server, never saved
  OwnServerPort own_server_port = usual_own_server_port;  // this run's port of this PC's own server
  SharedSecrets secrets;
  StatusSender status;
  CommandReceiver commands;
  screen::ScreenSourceMaker screen_source_maker;
  StartWorkers start_workers;
  const lw::Clock* clock = &lw::system_clock();
  bool approvals_answered = true;  // see HostSession
  // The wrong passwords, shared with the host's end of direct channels; none: the session's own.
  SharedFailureCount failures = nullptr;
};

// The connection loop on an already built session; runs until cancelled.
boost::asio::awaitable<void> run_host_loop(HostSession& session, screen::OutgoingReceiver& outgoing,
                                           CommandReceiver& commands, RunHostTiming timing);

// The whole run task: threads, state, connection loop. Runs until cancelled
// (the shell never cancels it; the headless command and tests do, to end
// cleanly); the threads end with it. Returns early only when a worker cannot
// be started, with that error.
boost::asio::awaitable<Result<void>> run_host(RunHostInputs inputs, RunHostTiming timing = {});

}  // namespace lw::host
