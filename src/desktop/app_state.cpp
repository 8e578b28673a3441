#include "desktop/app_state.h"

#include "host/credentials.h"

namespace lw::desktop {

void refresh_host_secrets(AppState& state) {
  host::HostConfig config = config_copy(state);
  std::string password;
  {
    std::lock_guard lock(state.password_mu);
    password = state.password;
  }
  host::HostSecrets secrets = host::build_host_secrets(config, password);
  secrets.ask_to_accept = config.ask_to_accept;
  std::lock_guard lock(state.secrets->mu);
  state.secrets->value = std::move(secrets);
}

Result<void> check_attempt_limit(AppState& state) {
  std::lock_guard lock(state.attempts_mu);
  const auto now = state.clock->now();
  std::erase_if(state.attempts, [&](Clock::Instant at) { return now >= at && now - at >= kAttemptWindow; });
  if (state.attempts.size() >= kMaxCodeAttempts) return fail(std::string(kTooManyAttempts));
  state.attempts.push_back(now);
  return {};
}

host::HostConfig config_copy(const AppState& state) {
  std::lock_guard lock(state.config->mu);
  return state.config->value;
}

Result<void> change_config(AppState& state, const std::function<Result<void>(host::HostConfig&)>& change) {
  return state.saver->change_once_saved(change);
}

Result<bool> change_registered_config(AppState& state,
                                      const std::function<Result<void>(host::HostConfig&)>& change) {
  bool altered = false;
  LW_TRY(change_config(state, [&](host::HostConfig& c) -> Result<void> {
    const std::string server = c.server;
    const std::string name = c.name;
    LW_TRY(change(c));
    altered = c.server != server || c.name != name;
    return {};
  }));
  return altered;
}

}  // namespace lw::desktop
