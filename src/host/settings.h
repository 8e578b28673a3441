// Changes to the host's settings that the user makes by hand: the permanent
// password, approval of viewers and the second factor. The desktop's settings
// window and the headless `host` command call these same functions, so both
// store the same records and give the same answers.
//
// Each change is made under the configuration's lock and saved while the lock
// is held; when the save fails the error text is returned (the value in memory
// is as the desktop keeps it: see each function).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "host/config.h"
#include "host/shared_records.h"

namespace lw::host {

inline constexpr std::size_t kMinPermanentPasswordBytes = 8;
inline constexpr std::chrono::seconds kTwoFactorSetupLifetime{600};

// Sets (or with nullopt clears) the permanent password. A password shorter
// than 8 bytes is refused with "Use at least 8 characters." and nothing changes;
// otherwise the salted record replaces `permanent` and the whole record is
// saved to `path`. After a failed save the change stays in memory.
Result<void> set_permanent_password(Locked<HostConfig>& config, const std::filesystem::path& path,
                                    const std::optional<std::string>& password);

// Sets whether the local user must accept a viewer who used the one-time
// password, and saves. After a failed save the change stays in memory.
Result<void> set_ask_to_accept(Locked<HostConfig>& config, const std::filesystem::path& path, bool on);

// A second factor being set up: the new key, not stored until confirmed.
struct PendingTwoFactor {
  TwoFactorConfig config;
  std::chrono::steady_clock::time_point started;
};

// What the user needs to add the key to an authenticator app.
struct TwoFactorSetup {
  std::string secret;       // base32, for typing in by hand
  std::string otpauth_url;  // what the QR code holds
};

// Starts a setup with a new key, the account named after the host. Refused with
// "Two-factor authentication is already enabled." when one is stored, and with
// "Invalid authenticator configuration" when the host's name holds ":".
Result<std::pair<PendingTwoFactor, TwoFactorSetup>> begin_two_factor(
    const Locked<HostConfig>& config, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Stores the pending key once `code` is a current code of it, with ten new
// recovery codes, which are returned to be shown once. On success `pending` is
// used up; after a wrong code it stays, so the user may try again; an expired
// setup is dropped ("Setup expired. Start again.").
Result<std::vector<std::string>> confirm_two_factor(
    Locked<HostConfig>& config, const std::filesystem::path& path, std::optional<PendingTwoFactor>& pending,
    std::string_view code, std::uint64_t unix_now,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Removes the second factor when `code` is a fresh authenticator code or an
// unused recovery code of it.
Result<void> disable_two_factor(Locked<HostConfig>& config, const std::filesystem::path& path, std::string_view code,
                                std::uint64_t unix_now);

}  // namespace lw::host
