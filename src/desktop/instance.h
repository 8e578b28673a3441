// One desktop per user. The first start takes the lock file in the runtime
// folder and listens on a socket beside it; a second start hands its request
// over ("show": bring the main window up) and ends.
//
// The socket speaks one line each way: "show" or "quit <password>" (the access
// password, as the quit prompt takes it), answered "ok" or "error: <text>". The
// runtime folder is private to the user, and quitting still needs the password.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/file_lock.h"

namespace lw::desktop {

inline constexpr std::string_view kAlreadyRunning = "another Lanternwick instance is already running for this user";
inline constexpr const char* kLockFileName = "lanternwick.lock";
inline constexpr const char* kSocketFileName = "lanternwick.sock";

// Answers one request line.
using InstanceRequestHandler = std::function<Result<void>(const std::string& line)>;

class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
};

struct InstanceClaim {
  std::optional<platform::FileLock> lock;  // held: this is the first start
  bool first() const { return lock.has_value(); }
};

// Takes the lock in `dir`. The error is the system's text.
Result<InstanceClaim> claim_instance(const std::filesystem::path& dir);

// Listens on the socket in `dir` (replacing a stale one) until destroyed.
Result<std::unique_ptr<InstanceListener>> listen_for_instances(const std::filesystem::path& dir,
                                                              InstanceRequestHandler handler);

// Sends one request to the running instance; its answer ("ok" or the error).
Result<void> send_instance_request(const std::filesystem::path& dir, const std::string& line);

}  // namespace lw::desktop
