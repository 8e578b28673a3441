#include "p2p/settings.h"

#include <mutex>
#include <utility>

namespace lw::p2p {
namespace {

std::mutex& settings_mutex() {
  static std::mutex mu;
  return mu;
}

DirectPathSettings& stored() {
  static DirectPathSettings settings;
  return settings;
}

}  // namespace

DirectPathSettings direct_path_settings() {
  std::lock_guard lock(settings_mutex());
  return stored();
}

void set_direct_path_settings(DirectPathSettings settings) {
  std::lock_guard lock(settings_mutex());
  stored() = std::move(settings);
}

}  // namespace lw::p2p
