// The desktop's one shared state: the records it shares with the host agent and
// with network reach, and the few values only the commands use. Each part has
// its own lock; code holding several takes them in the order config,
// registered_id, password, server, status, discovery_off, then the internet
// state. The attempt log is taken alone; the pending second-factor setup comes
// after config.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "desktop/server_state.h"
#include "host/config_saver.h"
#include "host/settings.h"
#include "host/shared_records.h"
#include "net/internet_exposure.h"

namespace lw::desktop {

inline constexpr std::string_view kTooManyAttempts = "Too many attempts. Wait five minutes.";
inline constexpr std::size_t kMaxCodeAttempts = 8;
inline constexpr std::chrono::seconds kAttemptWindow{300};

template <class T>
using Shared = std::shared_ptr<host::Locked<T>>;

struct AppState {
  std::shared_ptr<std::atomic<bool>> quitting = std::make_shared<std::atomic<bool>>(false);
  host::SharedConfig config;
  host::SharedSecrets secrets;
  Shared<std::optional<std::string>> registered_id =
      std::make_shared<host::Locked<std::optional<std::string>>>();
  Shared<std::string> status = std::make_shared<host::Locked<std::string>>("Starting\u2026");
  // Why LAN discovery cannot answer (its port is another program's); none
  // while it answers.
  Shared<std::optional<std::string>> discovery_off = std::make_shared<host::Locked<std::optional<std::string>>>();
  host::CommandSender commands;
  std::shared_ptr<EmbeddedServer> server;
  net::SharedExposure internet;

  std::mutex password_mu;
  std::string password;  // the one-time session password; never on disk

  std::mutex pending_mu;
  std::optional<host::PendingTwoFactor> pending_two_factor;

  std::mutex attempts_mu;
  std::deque<Clock::Instant> attempts;

  // Where the settings are saved (host.json), and the running host's one
  // writer of that file, through which every change to `config` goes.
  std::filesystem::path config_path;
  std::shared_ptr<host::ConfigSaver> saver;
  const Clock* clock = &system_clock();
};

// Rebuilds the host's password-verification record from the settings and the
// one-time password (one lock at a time).
void refresh_host_secrets(AppState& state);

// At most 8 code checks within any 300 s: records this attempt, or refuses it
// (a refusal is not recorded).
Result<void> check_attempt_limit(AppState& state);

// The settings as they stand, copied under the lock.
host::HostConfig config_copy(const AppState& state);

// Changes the settings the safe way: a copy is changed, the saver writes it,
// and the change takes effect only once it is on disk. `change` may refuse (its
// error is returned and nothing is saved); a failed save returns its error.
// Waits for the write, so only commands that run on a worker call it.
Result<void> change_config(AppState& state, const std::function<Result<void>(host::HostConfig&)>& change);

// change_config for a change that may touch what the host agent registers
// with: the server it goes to and its name. True when it did, so the agent
// must register again; a change that leaves both as they were costs no
// registration (the server counts each id's, and the second factor, for one,
// is read at each viewer's challenge, not registered).
Result<bool> change_registered_config(AppState& state,
                                      const std::function<Result<void>(host::HostConfig&)>& change);

}  // namespace lw::desktop
