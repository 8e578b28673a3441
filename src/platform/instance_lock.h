// One running copy of the desktop per user: an exclusive lock on a file in the
// user's runtime folder, held for the life of the process (the system drops it
// when the process ends, also after a crash).
#pragma once

#include <filesystem>
#include <memory>

#include "core/result.h"

namespace lw::platform {

// The per-user runtime folder: $XDG_RUNTIME_DIR when set and usable, else a
// private folder "lanternwick-<uid>" in the temporary folder (created 0700).
Result<std::filesystem::path> user_runtime_dir();

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

enum class LockOutcome { acquired, held_elsewhere };

struct LockAttempt {
  LockOutcome outcome = LockOutcome::held_elsewhere;
  std::unique_ptr<InstanceLock> lock;  // set when acquired
};

// Takes the lock on `path` without waiting. An error only when the file cannot
// be opened or locked for another reason than another holder.
Result<LockAttempt> try_instance_lock(const std::filesystem::path& path);

}  // namespace lw::platform
