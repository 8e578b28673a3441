// What a front end gives the host agent, in one place: the shared records, the
// What a front end gives the host agent, in one place: the shared records, the
// saver of host.json, the command and status queues, the one-time password and
// one run task, on the front end's event loop or on one of its own. The runtime
// and the tests use it.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "host/config_saver.h"
#include "host/run_host.h"

namespace lw::host {

struct HostHarnessOptions {
  HostConfig config;
  std::filesystem::path config_path;
  // How host.json is written; empty: save_host_config_to (tests slow it down).
  ConfigSaver::Writer config_writer;
  // A server for this run only; config.server stays as it is (and as it is saved).
  std::optional<std::string> server_for_run;
  // This run's port of this PC's own server, never saved.
  OwnServerPort own_server_port = usual_own_server_port;
  // The one-time password; none makes a new one.
  std::optional<std::string> session_password;
  RunHostTiming timing;
  const lw::Clock* clock = &lw::system_clock();
  // Empty: screen_source_factory() (the test pattern under OSTRANE_TEST_PATTERN=1).
  screen::ScreenSourceMaker screen_source_maker;
  // Empty: screen_workers() on the session's display.
  StartWorkers start_workers;
  // Someone can answer approval requests (a window, a terminal); without, the
  // viewer hears at once that no one accepted.
  bool approvals_answered = true;
  // The loop the agent runs on; its owner keeps it running until stop()
  // returns. None: a loop and thread of the harness's own.
  std::optional<boost::asio::any_io_executor> executor;
};

// HostSecrets as the shell builds them: the permanent password of `config`, the
// one-time password, and the approval setting.
HostSecrets shell_host_secrets(const HostConfig& config, const std::string& session_password);

class HostHarness {
 public:
  // Starts run_host at once.
  explicit HostHarness(HostHarnessOptions options);
  ~HostHarness();
  HostHarness(const HostHarness&) = delete;
  HostHarness& operator=(const HostHarness&) = delete;

  const std::string& session_password() const { return session_password_; }
  const SharedConfig& config() const { return config_; }
  // The one writer of host.json for this run: every change to config() goes
  // through it (see ConfigSaver). It outlives the run task and finishes its
  // writes when its owner closes it, or when the last holder lets it go.
  const std::shared_ptr<ConfigSaver>& saver() const { return saver_; }
  const SharedSecrets& secrets() const { return secrets_; }
  // The agent's count of wrong passwords, for the host's end of direct channels.
  const SharedFailureCount& failures() const { return failures_; }
  // The clock the agent's session reads (HostHarnessOptions::clock).
  const lw::Clock& clock() const { return *clock_; }
  const CommandSender& commands() const { return commands_; }
  StatusReceiver& status() { return status_; }

  // After a change of the permanent password or the approval setting in config().
  void rebuild_secrets();

  // Ends the run task and waits for it; its threads stop with it (the
  // display's power restored), and every write asked for so far is done
  // (or tried: a failed one waits for the saver's next try).
  // Returns the task's own failure, if it had one. Never called on the agent's loop.
  Result<void> stop();

 private:
  std::string session_password_;
  SharedConfig config_;
  std::shared_ptr<ConfigSaver> saver_;
  SharedSecrets secrets_;
  SharedFailureCount failures_ = std::make_shared<FailureCount>();
  const lw::Clock* clock_;
  CommandSender commands_;
  StatusReceiver status_;
  boost::asio::io_context io_;  // used only without an executor from the front end
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::cancellation_signal cancel_;
  std::future<Result<void>> done_;
  std::thread thread_;
  bool stopped_ = false;
  bool stopping_ = false;  // touched on the strand only
  Result<void> outcome_;
};

}  // namespace lw::host
