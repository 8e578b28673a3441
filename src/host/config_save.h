// Changes to the shared configuration that must be saved before they count.
// The file write (with its fsync) never happens under the configuration's
// lock, so the threads that only read the configuration never wait for a disk.
#pragma once

#include <filesystem>
#include <functional>

#include "core/result.h"
#include "host/shared_records.h"

namespace lw::host {

// What a change made of the configuration.
enum class ChangeOutcome { Saved, Unchanged, SaveFailed };

// Runs `change` on a copy taken under the lock; when it returns true, writes
// the copy to `path` with the lock released and, once written, makes the
// copy the shared value. Saves go one after another, so the file always holds
// the latest saved value. `error` receives the save's failure.
ChangeOutcome change_and_save(Locked<HostConfig>& config, const std::filesystem::path& path,
                              const std::function<bool(HostConfig&)>& change, std::string* error = nullptr);

}  // namespace lw::host
