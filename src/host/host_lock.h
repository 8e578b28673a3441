// host.lock beside host.json. Whatever runs the host (`lanternwick host`, the
// desktop with or without windows) holds it for its whole run: the host keeps
// its record in memory and saves all of it, so a second host, or a change made
// beside it, would be written over. The settings options hold it only for the
// moment they read host.json and write their change.
#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "platform/file_lock.h"

namespace lw::host {

// Takes host.lock without waiting, making the settings folder when missing;
// nullopt when another process holds it.
Result<std::optional<platform::FileLock>> take_host_lock();

// The process that holds host.lock, as "process 1234: lanternwick host";
// empty when it cannot be told.
std::string host_lock_holder();

}  // namespace lw::host
