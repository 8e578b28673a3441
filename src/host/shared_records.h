// The records the host agent shares with the desktop shell: each lives behind its
// own mutex; readers copy what they need under the lock, writers replace values
// under it. Never hold two of these locks at once.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "core/channel.h"
#include "host/config.h"
#include "host/credentials.h"
#include "host/status.h"

namespace lw::host {

template <class T>
struct Locked {
  Locked() = default;
  explicit Locked(T v) : value(std::move(v)) {}
  mutable std::mutex mu;
  T value;
};

using SharedConfig = std::shared_ptr<Locked<HostConfig>>;
using SharedSecrets = std::shared_ptr<Locked<HostSecrets>>;

using StatusSender = lw::Sender<HostStatusEvent>;
using StatusReceiver = lw::Receiver<HostStatusEvent>;
using CommandSender = lw::Sender<HostCommand>;
using CommandReceiver = lw::Receiver<HostCommand>;

}  // namespace lw::host
