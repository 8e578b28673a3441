#include "host/config_save.h"

#include <mutex>

namespace lw::host {

ChangeOutcome change_and_save(Locked<HostConfig>& config, const std::filesystem::path& path,
                              const std::function<bool(HostConfig&)>& change, std::string* error) {
  std::lock_guard saving(config.save_mu);
  HostConfig copy;
  {
    std::lock_guard lock(config.mu);
    copy = config.value;
  }
  if (!change(copy)) return ChangeOutcome::Unchanged;
  if (auto saved = save_host_config_to(path, copy); !saved) {
    if (error) *error = saved.error();
    return ChangeOutcome::SaveFailed;
  }
  std::lock_guard lock(config.mu);
  config.value = std::move(copy);
  return ChangeOutcome::Saved;
}

}  // namespace lw::host
