#include "host/host_harness.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "host/credentials.h"
#include "host/host_workers.h"
#include "platform/thread_name.h"

namespace lw::host {

namespace asio = boost::asio;

HostSecrets shell_host_secrets(const HostConfig& config, const std::string& session_password) {
  HostSecrets secrets = build_host_secrets(config, session_password);
  secrets.ask_to_accept = config.ask_to_accept;
  return secrets;
}

HostHarness::HostHarness(HostHarnessOptions options)
    : session_password_(options.session_password.value_or(new_session_password())),
      config_(std::make_shared<Locked<HostConfig>>(options.config)),
      saver_(std::make_shared<ConfigSaver>(
          config_, options.config_path,
          options.config_writer ? std::move(options.config_writer) : ConfigSaver::Writer(save_host_config_to))),
      secrets_(std::make_shared<Locked<HostSecrets>>(shell_host_secrets(options.config, session_password_))),
      clock_(options.clock),
      strand_(asio::make_strand(options.executor ? *options.executor : asio::any_io_executor(io_.get_executor()))) {
  if (!options.executor) work_.emplace(asio::make_work_guard(io_));
  auto [cmd_tx, cmd_rx] = lw::channel<HostCommand>();
  auto [status_tx, status_rx] = lw::channel<HostStatusEvent>();
  commands_ = std::move(cmd_tx);
  status_ = std::move(status_rx);

  RunHostInputs inputs{config_,
                       saver_,
                       options.server_for_run,
                       options.own_server_port,
                       secrets_,
                       std::move(status_tx),
                       std::move(cmd_rx),
                       options.screen_source_maker ? options.screen_source_maker : screen::screen_source_factory(),
                       options.start_workers ? options.start_workers : screen_workers(),
                       options.clock};
  inputs.approvals_answered = options.approvals_answered;
  inputs.failures = failures_;
  std::promise<Result<void>> promise;
  done_ = promise.get_future();
  asio::co_spawn(strand_, run_host(std::move(inputs), std::move(options.timing)),
                 asio::bind_cancellation_slot(
                     cancel_.slot(), [this, p = std::move(promise)](std::exception_ptr e, Result<void> r) mutable {
                       // After stop() an exception is the cancellation unwinding the
                       // task; before it, one is a fault.
                       if (e && stopping_) {
                         r = lw::ok();
                       } else if (e) {
                         try {
                           std::rethrow_exception(e);
                         } catch (const boost::system::system_error& err) {
                           if (err.code() == asio::error::operation_aborted) r = lw::ok();
                           else r = fail(err.what());
                         } catch (const std::exception& err) {
                           r = fail(err.what());
                         }
                       }
                       p.set_value(std::move(r));
                     }));
  if (work_) {
    thread_ = std::thread([this] {
      platform::set_current_thread_name("ostrane-host");
      io_.run();
    });
  }
}

HostHarness::~HostHarness() { (void)stop(); }

void HostHarness::rebuild_secrets() {
  HostConfig config;
  {
    std::lock_guard lock(config_->mu);
    config = config_->value;
  }
  HostSecrets secrets = shell_host_secrets(config, session_password_);
  std::lock_guard lock(secrets_->mu);
  secrets_->value = std::move(secrets);
}

Result<void> HostHarness::stop() {
  if (stopped_) return outcome_;
  stopped_ = true;
  asio::post(strand_, [this] {
    stopping_ = true;
    cancel_.emit(asio::cancellation_type::terminal);
  });
  outcome_ = done_.get();
  if (work_) {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  saver_->flush();  // what the agent changed last is written (or tried, and kept waiting)
  return outcome_;
}

}  // namespace lw::host
