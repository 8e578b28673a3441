// Saves the host's configuration on a thread of its own ("ostrane-config"), so
// the session loop never waits for a disk. A change counts in memory at once;
// the file follows. Saves go one after another and each writes the value as it
// stands when its write starts, so a later change is never overwritten by an
// earlier one, and the configuration's lock is never held across a write.
#pragma once

#include <filesystem>
#include <functional>
#include <thread>

#include "core/channel.h"
#include "core/result.h"
#include "host/shared_records.h"

namespace lw::host {

class ConfigSaver {
 public:
  // Writes the file (replaceable so that tests can play a slow or failing disk).
  using Writer = std::function<Result<void>(const std::filesystem::path&, const HostConfig&)>;
  // Told how the save of a change went; runs on the saver's thread.
  using Done = std::function<void(const Result<void>&)>;

  ConfigSaver(SharedConfig config, std::filesystem::path path, Writer writer = save_host_config_to);
  // Finishes the saves already asked for, then ends the thread.
  ~ConfigSaver();
  ConfigSaver(const ConfigSaver&) = delete;
  ConfigSaver& operator=(const ConfigSaver&) = delete;

  // Runs `change` on a copy of the shared value under its lock. When it
  // returns true the copy becomes the shared value before the lock is let go,
  // a save is queued, and true is returned; `done` later gets the save's
  // result. A failed save is logged here; the change stays in memory.
  bool change(const std::function<bool(HostConfig&)>& change, Done done = {});

 private:
  void run(lw::Receiver<Done> requests);

  SharedConfig config_;
  std::filesystem::path path_;
  Writer writer_;
  lw::Sender<Done> requests_;
  std::thread thread_;
};

}  // namespace lw::host
