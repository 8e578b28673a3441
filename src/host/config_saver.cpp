#include "host/config_saver.h"

#include <mutex>
#include <utility>
#include <vector>

#include "core/log.h"
#include "platform/thread_name.h"

namespace lw::host {

namespace {

auto log() { return lw::logger("ostrane_host"); }

}  // namespace

ConfigSaver::ConfigSaver(SharedConfig config, std::filesystem::path path, Writer writer)
    : config_(std::move(config)), path_(std::move(path)), writer_(std::move(writer)) {
  auto [tx, rx] = lw::channel<Done>();
  requests_ = std::move(tx);
  thread_ = std::thread([this, rx = std::move(rx)]() mutable { run(std::move(rx)); });
}

ConfigSaver::~ConfigSaver() {
  requests_ = lw::Sender<Done>();  // the thread ends once it has written what was asked
  thread_.join();
}

bool ConfigSaver::change(const std::function<bool(HostConfig&)>& change, Done done) {
  std::lock_guard lock(config_->mu);
  HostConfig copy = config_->value;
  if (!change(copy)) return false;
  config_->value = std::move(copy);
  // Queued under the lock, so the requests come in the order of the changes.
  requests_.send(std::move(done));
  return true;
}

void ConfigSaver::run(lw::Receiver<Done> requests) {
  platform::set_current_thread_name("ostrane-config");
  while (auto first = requests.recv()) {
    // One write covers every change asked for so far: the value read below
    // already holds them all.
    std::vector<Done> batch{std::move(*first)};
    while (auto more = requests.try_recv()) batch.push_back(std::move(*more));
    HostConfig copy;
    {
      std::lock_guard lock(config_->mu);
      copy = config_->value;
    }
    const Result<void> saved = writer_(path_, copy);
    if (!saved) log()->warn("could not save config: {}", saved.error());
    for (const Done& done : batch)
      if (done) done(saved);
  }
}

}  // namespace lw::host
