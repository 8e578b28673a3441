#include "host/config_saver.h"

#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "core/log.h"
#include "platform/thread_name.h"

namespace lw::host {

namespace {

auto log() { return lw::logger("ostrane_host"); }

constexpr const char* kClosed = "the settings are no longer saved: the host has stopped";

template <class... Member>
void copy_changed(const HostConfig& before, const HostConfig& after, HostConfig& into, Member HostConfig::*... m) {
  ((after.*m != before.*m ? void(into.*m = after.*m) : void()), ...);
}

// Carries the members that `before` -> `after` changed into `into`, leaving
// the others as `into` has them (changes made meanwhile by someone else).
void carry_changes(const HostConfig& before, const HostConfig& after, HostConfig& into) {
  // Every member of HostConfig.
  copy_changed(before, after, into, &HostConfig::server, &HostConfig::id, &HostConfig::key, &HostConfig::name,
               &HostConfig::permanent, &HostConfig::ask_to_accept, &HostConfig::blank_screen_on_connect,
               &HostConfig::lock_after_disconnect, &HostConfig::two_factor, &HostConfig::run_server,
               &HostConfig::internet, &HostConfig::team_code, &HostConfig::turn_credentials_url,
               &HostConfig::direct_path);
}

}  // namespace

ConfigSaver::ConfigSaver(SharedConfig config, std::filesystem::path path, Writer writer)
    : config_(std::move(config)),
      path_(std::move(path)),
      writer_(std::move(writer)),
      report_(log(), path_.filename().string()) {
  auto [tx, rx] = lw::channel<Request>();
  requests_ = std::move(tx);
  thread_ = std::jthread([this, rx = std::move(rx)]() mutable { run(std::move(rx)); });
}

ConfigSaver::~ConfigSaver() { close(); }

bool ConfigSaver::change(const std::function<bool(HostConfig&)>& change, Done done) {
  std::lock_guard lock(config_->mu);
  if (closed_) return false;
  HostConfig copy = config_->value;
  if (!change(copy)) return false;
  config_->value = std::move(copy);
  requests_.send(Request{Request::Kind::write, std::move(done)});
  return true;
}

void ConfigSaver::save(Done done) {
  {
    std::lock_guard lock(config_->mu);
    if (!closed_) {
      requests_.send(Request{Request::Kind::write, std::move(done)});
      return;
    }
  }
  if (done) done(fail(kClosed));
}

Result<void> ConfigSaver::change_once_saved(const Edit& change, Done done) {
  std::lock_guard lock(config_->mu);
  if (closed_) return fail(kClosed);
  HostConfig before = config_->value;
  for (const Staged& s : staged_) carry_changes(s.before, s.after, before);
  HostConfig after = before;
  LW_TRY(change(after));
  staged_.push_back(Staged{std::move(before), std::move(after)});
  requests_.send(Request{Request::Kind::staged, std::move(done)});
  return {};
}

Result<void> ConfigSaver::change_once_saved(const Edit& change) {
  std::promise<Result<void>> written;
  auto outcome = written.get_future();
  LW_TRY(change_once_saved(change, [&written](const Result<void>& r) { written.set_value(r); }));
  return outcome.get();
}

void ConfigSaver::flush() {
  std::promise<void> flushed;
  auto done = flushed.get_future();
  {
    std::lock_guard lock(config_->mu);
    if (closed_) return;  // everything was written or tried when it closed
    requests_.send(Request{Request::Kind::flush, [&flushed](const Result<void>&) { flushed.set_value(); }});
  }
  done.get();
}

void ConfigSaver::close() {
  std::lock_guard closing(close_mu_);
  {
    std::lock_guard lock(config_->mu);
    closed_ = true;
    requests_ = lw::Sender<Request>();  // the thread ends once it has written what was asked
  }
  if (thread_.joinable()) thread_.join();
}

Result<void> ConfigSaver::write(std::size_t staged) {
  HostConfig copy;
  {
    std::lock_guard lock(config_->mu);
    copy = config_->value;
    for (std::size_t i = 0; i < staged; ++i) carry_changes(staged_[i].before, staged_[i].after, copy);
  }
  Result<void> saved = writer_(path_, copy);
  if (saved) report_.succeeded();
  else report_.failed(saved.error());
  std::lock_guard lock(config_->mu);
  for (std::size_t i = 0; i < staged; ++i) {
    if (saved) carry_changes(staged_.front().before, staged_.front().after, config_->value);
    staged_.pop_front();
  }
  return saved;
}

void ConfigSaver::run(lw::Receiver<Request> requests) {
  platform::set_current_thread_name("ostrane-config");
  // Set while the record in memory holds changes in force that the file lacks.
  bool unsaved = false;
  for (;;) {
    // One write covers every change asked for so far: the value read by
    // write() already holds those in force, and the staged ones are laid over it.
    std::vector<Request> batch;
    if (unsaved) {
      // A change in force waits for the disk: tried again on the timer.
      lw::RecvStatus status{};
      auto first = requests.recv_for(lw::SaveReport::kRetryInterval, &status);
      if (status == lw::RecvStatus::Closed) break;
      if (first) batch.push_back(std::move(*first));
    } else {
      auto first = requests.recv();
      if (!first) break;
      batch.push_back(std::move(*first));
    }
    while (auto more = requests.try_recv()) batch.push_back(std::move(*more));
    std::size_t staged = 0;
    bool in_force = false;  // a change already in memory, or the record as it stands
    for (const Request& r : batch) {
      staged += r.kind == Request::Kind::staged ? 1 : 0;
      in_force = in_force || r.kind == Request::Kind::write;
    }
    if (!unsaved && !in_force && staged == 0) {
      for (const Request& r : batch) r.done(lw::ok());
      continue;
    }
    // The batch's staged changes are the first ones waiting. A refused one
    // is its caller's to try again; what is in force is kept for the next try.
    const Result<void> saved = write(staged);
    unsaved = !saved && (unsaved || in_force);
    for (const Request& r : batch)
      if (r.done) r.done(saved);
  }
  if (!unsaved) return;
  // The last try, at the end.
  if (auto saved = write(0); !saved)
    log()->error("could not write {} before stopping: {}; the changes made since its last write are lost",
                 path_.filename().string(), saved.error());
}

}  // namespace lw::host
