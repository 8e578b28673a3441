#include "net/internet_exposure.h"

#include <thread>

#include "core/log.h"
#include "platform/thread_name.h"

namespace lw::net {

InternetExposure::InternetExposure(ExposureOptions options) : options_(std::move(options)) {}

InternetExposure::~InternetExposure() { stop_tunnel_client(*this); }

std::optional<std::string> InternetExposure::team_code() const {
  std::lock_guard lock(code_mu_);
  return team_code_;
}

void InternetExposure::set_team_code(std::optional<std::string> code) {
  std::lock_guard lock(code_mu_);
  team_code_ = std::move(code);
}

InternetState InternetExposure::state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

void InternetExposure::set_state(InternetState state) {
  {
    std::lock_guard lock(state_mu_);
    if (state_ == state) return;
    state_ = state;
  }
  if (options_.on_state_change) options_.on_state_change(state);
}

std::optional<std::uint64_t> InternetExposure::begin() {
  std::lock_guard lock(control_mu_);
  if (enabled_.exchange(true)) return std::nullopt;
  return ++generation_;
}

void InternetExposure::end() {
  {
    std::lock_guard lock(control_mu_);
    enabled_ = false;
    ++generation_;
  }
  control_cv_.notify_all();
}

bool InternetExposure::current(std::uint64_t generation) const {
  std::lock_guard lock(control_mu_);
  return generation == generation_ && enabled_;
}

void InternetExposure::set_state_if_current(std::uint64_t generation, InternetState state) {
  std::lock_guard lock(control_mu_);
  if (generation == generation_ && enabled_) set_state(std::move(state));
}

bool InternetExposure::pause_before_restart(std::uint64_t generation) {
  std::unique_lock lock(control_mu_);
  control_cv_.wait_for(lock, options_.restart_pause, [&] { return generation != generation_ || !enabled_; });
  return generation == generation_ && enabled_;
}

void InternetExposure::run_supervisor(std::function<void()> work) {
  std::lock_guard lock(threads_mu_);
  if (supervisor_.joinable()) supervisor_.join();
  supervisor_ = std::thread(std::move(work));
}

void InternetExposure::run_publisher(std::function<void()> work) {
  std::lock_guard lock(threads_mu_);
  if (publisher_.joinable()) publisher_.join();
  publisher_ = std::thread(std::move(work));
}

void InternetExposure::join_threads() {
  std::lock_guard lock(threads_mu_);
  if (supervisor_.joinable()) supervisor_.join();
  if (publisher_.joinable()) publisher_.join();
}

void start_internet_exposure(const SharedExposure& exposure, std::uint16_t port) {
  auto generation = exposure->begin();
  if (!generation) return;
  InternetExposure& e = *exposure;
  e.run_supervisor([&e, port, g = *generation] { supervise_tunnel(e, port, g); });
}

void supervise_tunnel(InternetExposure& exposure, std::uint16_t port, std::uint64_t generation) {
  platform::set_current_thread_name("lw-tunnel");
  while (exposure.current(generation)) {
    std::string ended = run_tunnel_client(exposure, port, generation);
    lw::logger("ostrane_host::net")->info("tunnel client run ended: {}", lw::printable(ended));
    exposure.set_state_if_current(generation, InternetState::failed(std::move(ended)));
    if (!exposure.pause_before_restart(generation)) break;
  }
  // A stop has already set the state off; a newer supervisor owns it now.
}

void stop_tunnel_client(InternetExposure& exposure) {
  exposure.end();
  {
    std::lock_guard lock(exposure.tunnel_mu);
    if (exposure.tunnel_process) {
      exposure.tunnel_process->terminate_and_wait();
      exposure.tunnel_process.reset();
    }
  }
  // The supervisor sees its generation end as soon as its client is gone.
  exposure.join_threads();
  exposure.set_state(InternetState::off());
}

void update_team_code(const SharedExposure& exposure, std::optional<std::string> code) {
  exposure->set_team_code(code);
  const InternetState state = exposure->state();
  if (state.kind != InternetState::Kind::Online || !code || !exposure->options().publish) return;
  InternetExposure& e = *exposure;
  e.run_publisher([&e, code = *code, url = state.text] {
    auto published = e.options().publish(code, url);
    (void)published;  // a later announcement tries again
  });
}

}  // namespace lw::net
