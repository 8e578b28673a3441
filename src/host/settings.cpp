#include "host/settings.h"

#include <mutex>

#include "host/credentials.h"
#include "host/totp.h"
#include "host/two_factor.h"

namespace lw::host {

StoreChange store_through(ConfigSaver& saver) {
  return [&saver](const ConfigSaver::Edit& change) { return saver.change_once_saved(change); };
}

Result<void> set_permanent_password(const StoreChange& store, const std::optional<std::string>& password) {
  return store([&](HostConfig& c) -> Result<void> {
    if (password) {
      if (password->size() < kMinPermanentPasswordBytes) return fail("Use at least 8 characters.");
      LW_TRY_ASSIGN(auto credentials, make_credentials(*password));
      c.permanent = std::move(credentials);
    } else {
      c.permanent.reset();
    }
    return lw::ok();
  });
}

Result<void> set_ask_to_accept(const StoreChange& store, bool on) {
  return store([&](HostConfig& c) -> Result<void> {
    c.ask_to_accept = on;
    return lw::ok();
  });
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

Result<std::vector<std::string>> confirm_two_factor(const StoreChange& store,
                                                    std::optional<PendingTwoFactor>& pending, std::string_view code,
                                                    std::uint64_t unix_now,
                                                    std::chrono::steady_clock::time_point now) {
  std::vector<std::string> codes;
  bool expired = false;
  auto stored = store([&](HostConfig& c) -> Result<void> {
    if (c.two_factor) return fail("Two-factor authentication is already enabled.");
    if (!pending) return fail("Start setup first.");
    if (now - pending->started >= kTwoFactorSetupLifetime + std::chrono::seconds(1)) {
      expired = true;
      return fail("Setup expired. Start again.");
    }
    TwoFactorConfig record = pending->config;
    if (!verify_local_second_factor(record, code, unix_now)) {
      return fail("Invalid code. Check the code and your phone's clock.");
    }
    codes = regenerate_recovery_codes(record);
    c.two_factor = std::move(record);
    return lw::ok();
  });
  if (expired) pending.reset();
  if (!stored) return std::move(stored).take_error();
  pending.reset();
  return codes;
}

Result<void> disable_two_factor(const StoreChange& store, std::string_view code, std::uint64_t unix_now) {
  return store([&](HostConfig& c) -> Result<void> {
    if (!c.two_factor) return fail("Two-factor authentication is not enabled.");
    if (!verify_local_second_factor(*c.two_factor, code, unix_now)) {
      return fail("Invalid or already used code. Use a fresh authenticator code or a recovery code.");
    }
    c.two_factor.reset();
    return lw::ok();
  });
}

}  // namespace lw::host
