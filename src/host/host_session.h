// The host agent's state for its whole run: what admission needs to challenge,
// admit and route viewers. Built once by run_host and lent to each server
// session; the maps are touched only by that one task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "host/config_saver.h"
#include "host/failure_count.h"
#include "host/host_url.h"
#include "host/shared_records.h"
#include "host/verdict_ledger.h"
#include "protocol/messages.h"
#include "screen/active_sids.h"
#include "screen/input_command.h"
#include "screen/monitor_geometry.h"
#include "screen/outgoing.h"
#include "screen/video_command.h"

namespace lw::host {

struct PendingChallenge {
  std::string nonce;
  std::string ip;
  lw::Clock::Instant created{};
};

struct PendingApproval {
  std::string ip;
  lw::Clock::Instant created;
};

// Viewers' input waiting for the input thread: past this, input is dropped
// (a viewer that sends faster than its input can be applied loses the excess).
inline constexpr std::size_t kInputQueueLimit = 8u << 20;
// What one input command counts besides its text.
inline constexpr std::size_t kInputCommandOverhead = 64;

struct HostSession {
  screen::VideoCommandSender video;
  screen::InputCommandSender input;
  lw::ByteBudget input_budget{kInputQueueLimit};
  // The wrong passwords of the failure window, shared with the host's end of
  // direct channels, which counts its exchanges there before it answers them.
  SharedFailureCount failures = std::make_shared<FailureCount>();
  SharedConfig config;
  // Saves the changes the agent makes to the configuration, off the session loop.
  std::shared_ptr<ConfigSaver> config_saver;
  // Where answers that come back later (after a save) go to a viewer.
  screen::OutgoingSender outgoing;
  // A server chosen for this run only (`host --server URL`): used in place of the
  // configured one and never written into the configuration, so no save of the
  // record can make it stick.
  std::optional<std::string> server_for_run;
  // This run's port of this PC's own server (see server_in_this_run).
  OwnServerPort own_server_port = usual_own_server_port;
  // The host endpoint of the current connection (told with "registered").
  std::string connected_url;
  SharedSecrets secrets;
  StatusSender status;
  screen::SharedMonitorGeometry geometry;
  screen::SharedActiveSids active_sids;
  std::map<std::uint32_t, PendingChallenge> pending_challenges;
  std::map<std::uint32_t, std::string> viewer_addresses;
  std::map<std::uint32_t, PendingApproval> pending_approvals;
  // Verdicts on challenged viewers until the server has them, across
  // connections.
  VerdictLedger verdicts;
  // Someone can answer approval requests here; without, a request is refused
  // as unanswered at once rather than after the time-out.
  bool approvals_answered = true;
  // Time of the failure window, the approval time-out and the second factor.
  const lw::Clock* clock = &lw::system_clock();
  // Locks the workstation (on a thread of its own) after the last viewer left
  // while lock_after_disconnect is on; empty when this build cannot lock.
  std::function<void()> lock_workstation;
};

}  // namespace lw::host
