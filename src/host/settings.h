// Changes to the host's settings that the user makes by hand: the permanent
// password, approval of viewers and the second factor. The desktop's settings
// window and the headless `host` command call these same functions, so both
// store the same records and give the same answers.
//
// Each change reaches the record through a StoreChange: it is made on a copy
// and takes effect only once host.json holds it, so a failed save loses
// nothing on disk and changes nothing in memory; its error text is returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "host/config.h"
#include "host/config_saver.h"
#include "host/shared_records.h"

namespace lw::host {

inline constexpr std::size_t kMinPermanentPasswordBytes = 8;
inline constexpr std::chrono::seconds kTwoFactorSetupLifetime{600};

// Puts a change in place once it is saved: the change's refusal or the save's
// error, else success.
using StoreChange = std::function<Result<void>(const ConfigSaver::Edit&)>;

// Through the running host's saver (waits for the write: never on a loop).
StoreChange store_through(ConfigSaver& saver);

// Sets (or with nullopt clears) the permanent password. A password shorter
// than 8 bytes is refused with "Use at least 8 characters." and nothing changes;
// otherwise the salted record replaces `permanent`.
Result<void> set_permanent_password(const StoreChange& store, const std::optional<std::string>& password);

// Sets whether the local user must accept a viewer who used the one-time password.
Result<void> set_ask_to_accept(const StoreChange& store, bool on);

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
// used up; after a wrong code or a failed save it stays, so the user may try
// again; an expired setup is dropped ("Setup expired. Start again.").
Result<std::vector<std::string>> confirm_two_factor(
    const StoreChange& store, std::optional<PendingTwoFactor>& pending, std::string_view code,
    std::uint64_t unix_now, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Removes the second factor when `code` is a fresh authenticator code or an
// unused recovery code of it.
Result<void> disable_two_factor(const StoreChange& store, std::string_view code, std::uint64_t unix_now);

}  // namespace lw::host
