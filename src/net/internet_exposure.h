// Internet exposure: the embedded server made reachable from the internet
// through the tunnel client, kept running by one supervisor thread that starts
// it again 10 s after each end, until exposure is stopped. The record owns that
// thread and the one that announces an address under a new team code: both are
// joined by the stop and by the record's end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/result.h"
#include "net/internet_state.h"
#include "net/tunnel_settings.h"
#include "platform/process.h"

namespace lw::net {

inline constexpr std::uint16_t kServerPort = 21118;

// Announces a public address under a team code (publish_to_topic in the program,
// a stand-in's address in tests).
using TeamPublisher = std::function<Result<void>(const std::string& code, const std::string& url)>;

struct ExposureOptions {
  TunnelSettings tunnel;
  TeamPublisher publish;
  std::chrono::nanoseconds restart_pause = std::chrono::seconds(10);
  // A run announces its address again after this long, on its next output line.
  std::chrono::nanoseconds reannounce_after = std::chrono::hours(3);
  const lw::Clock* clock = &lw::system_clock();
  // Told of every change of state (a headless front end prints it).
  std::function<void(const InternetState&)> on_state_change;
  // Set while a tunnel client runs, for the server it forwards to: that
  // server then takes each visitor's address from the tunnel's header.
  std::shared_ptr<std::atomic<bool>> tunnel_runs;
};

// The one shared record of internet exposure. Each part has its own lock, held
// only to copy or replace its value; the tunnel slot's lock also while the
// child is ended and awaited.
class InternetExposure {
 public:
  explicit InternetExposure(ExposureOptions options);
  // Stops the tunnel client and joins the threads.
  ~InternetExposure();
  InternetExposure(const InternetExposure&) = delete;
  InternetExposure& operator=(const InternetExposure&) = delete;

  const ExposureOptions& options() const { return options_; }

  std::optional<std::string> team_code() const;
  void set_team_code(std::optional<std::string> code);

  InternetState state() const;
  void set_state(InternetState state);

  // Set while exposure runs: the supervisor starts the tunnel client again after every end.
  bool enabled() const { return enabled_.load(); }

  // The running tunnel client.
  std::mutex tunnel_mu;
  std::unique_ptr<platform::ChildProcess> tunnel_process;

  // Supervision: each start opens a generation; a stop ends it. A supervisor,
  // its run and its state changes count only while their generation is current.
  std::optional<std::uint64_t> begin();  // none when already enabled
  void end();
  bool current(std::uint64_t generation) const;
  void set_state_if_current(std::uint64_t generation, InternetState state);
  // Sleeps the restart pause; false (at once) when the generation ended.
  bool pause_before_restart(std::uint64_t generation);

  // The supervisor of a new generation; the previous one, already told to end, is joined first.
  void run_supervisor(std::function<void()> work);
  // An announcement under a new code; a previous one still running is waited for first.
  void run_publisher(std::function<void()> work);
  // Waits for the supervisor and the announcement to end (after end()).
  void join_threads();

 private:
  ExposureOptions options_;
  mutable std::mutex code_mu_;
  std::optional<std::string> team_code_;
  mutable std::mutex state_mu_;
  InternetState state_;
  std::atomic<bool> enabled_{false};
  // Lock order: control_mu_ before state_mu_ (only set_state_if_current takes both).
  mutable std::mutex control_mu_;
  std::condition_variable control_cv_;
  std::uint64_t generation_ = 0;
  // Taken alone, never with the locks above, and never by the threads it guards.
  std::mutex threads_mu_;
  std::thread supervisor_;
  std::thread publisher_;
};

using SharedExposure = std::shared_ptr<InternetExposure>;

// Sets `enabled` and starts the supervisor thread, unless exposure already runs.
void start_internet_exposure(const SharedExposure& exposure, std::uint16_t port = kServerPort);

// The supervisor loop: runs the tunnel client, records its end, pauses, again.
void supervise_tunnel(InternetExposure& exposure, std::uint16_t port, std::uint64_t generation);

// One run of the tunnel client; always ends with a text that says why.
std::string run_tunnel_client(InternetExposure& exposure, std::uint16_t port, std::uint64_t generation);

// Clears `enabled`, ends and reaps the tunnel client, waits for the supervisor
// and sets the state off. For the program's exit, and for switching exposure off.
void stop_tunnel_client(InternetExposure& exposure);

// Hands a team code (or none) to exposure; while online, the current address is
// announced under a new code at once, on the record's announcement thread.
void update_team_code(const SharedExposure& exposure, std::optional<std::string> code);

// The public address in one line of the tunnel client's error output: the first
// "https://" token, when it ends with the quick-tunnel suffix.
std::optional<std::string> tunnel_address_in(std::string_view line);

}  // namespace lw::net
