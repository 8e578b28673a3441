#include "host/settings.h"

#include <mutex>

#include "host/credentials.h"
#include "host/totp.h"
#include "host/two_factor.h"

namespace lw::host {

Result<void> set_permanent_password(Locked<HostConfig>& config, const std::filesystem::path& path,
                                    const std::optional<std::string>& password) {
  std::lock_guard lock(config.mu);
  if (password) {
    if (password->size() < kMinPermanentPasswordBytes) return fail("Use at least 8 characters.");
    LW_TRY_ASSIGN(auto credentials, make_credentials(*password));
    config.value.permanent = std::move(credentials);
  } else {
    config.value.permanent.reset();
  }
  return save_host_config_to(path, config.value);
}

Result<void> set_ask_to_accept(Locked<HostConfig>& config, const std::filesystem::path& path, bool on) {
  std::lock_guard lock(config.mu);
  config.value.ask_to_accept = on;
  return save_host_config_to(path, config.value);
}

Result<std::pair<PendingTwoFactor, TwoFactorSetup>> begin_two_factor(const Locked<HostConfig>& config,
                                                                     std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(config.mu);
  if (config.value.two_factor) return fail("Two-factor authentication is already enabled.");
  TwoFactorConfig fresh = new_two_factor_config();
  LW_TRY_ASSIGN(auto totp, build_totp(fresh.secret, config.value.name));
  TwoFactorSetup setup{fresh.secret, totp.otpauth_url()};
  return std::pair{PendingTwoFactor{std::move(fresh), now}, std::move(setup)};
}

Result<std::vector<std::string>> confirm_two_factor(Locked<HostConfig>& config, const std::filesystem::path& path,
                                                    std::optional<PendingTwoFactor>& pending, std::string_view code,
                                                    std::uint64_t unix_now,
                                                    std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(config.mu);
  if (config.value.two_factor) return fail("Two-factor authentication is already enabled.");
  if (!pending) return fail("Start setup first.");
  if (now - pending->started >= kTwoFactorSetupLifetime + std::chrono::seconds(1)) {
    pending.reset();
    return fail("Setup expired. Start again.");
  }
  TwoFactorConfig record = pending->config;
  if (!verify_local_second_factor(record, code, unix_now)) {
    return fail("Invalid code. Check the code and your phone's clock.");
  }
  auto codes = regenerate_recovery_codes(record);
  HostConfig changed = config.value;
  changed.two_factor = std::move(record);
  LW_TRY(save_host_config_to(path, changed));
  config.value = std::move(changed);
  pending.reset();
  return codes;
}

Result<void> disable_two_factor(Locked<HostConfig>& config, const std::filesystem::path& path, std::string_view code,
                                std::uint64_t unix_now) {
  std::lock_guard lock(config.mu);
  HostConfig changed = config.value;
  if (!changed.two_factor) return fail("Two-factor authentication is not enabled.");
  if (!verify_local_second_factor(*changed.two_factor, code, unix_now)) {
    return fail("Invalid or already used code. Use a fresh authenticator code or a recovery code.");
  }
  changed.two_factor.reset();
  LW_TRY(save_host_config_to(path, changed));
  config.value = std::move(changed);
  return lw::ok();
}

}  // namespace lw::host
