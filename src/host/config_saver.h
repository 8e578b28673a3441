// The one writer of host.json while a host runs. Every change to the shared
// record goes through it: the host agent's (a new id, a viewer's options, a
// used second-factor code), the desktop's settings commands and the upkeep
// threads'. It writes on a thread of its own ("ostrane-config"), so no loop
// and no holder of the configuration's lock ever waits for a disk. Writes go
// one after another, each of the whole record as it stands when it starts, so
// a write covers every change waiting and a later change is never overwritten
// by an earlier one. A change in force that could not be written stays
// waiting: the failure is said once, the write is tried again every
// SaveReport::kRetryInterval and with the next write, and once more at the
// end.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "core/channel.h"
#include "core/result.h"
#include "core/save_report.h"
#include "host/shared_records.h"

namespace lw::host {

class ConfigSaver {
 public:
  // Writes the file (replaceable so that tests can play a slow or failing disk).
  using Writer = std::function<Result<void>(const std::filesystem::path&, const HostConfig&)>;
  // Told how the write holding a change went; runs on the saver's thread, so
  // it must not wait for another save.
  using Done = std::function<void(const Result<void>&)>;
  // A change that may refuse; its error is the caller's answer.
  using Edit = std::function<Result<void>(HostConfig&)>;

  ConfigSaver(SharedConfig config, std::filesystem::path path, Writer writer = save_host_config_to);
  // close().
  ~ConfigSaver();
  ConfigSaver(const ConfigSaver&) = delete;
  ConfigSaver& operator=(const ConfigSaver&) = delete;

  const SharedConfig& config() const { return config_; }
  const std::filesystem::path& path() const { return path_; }

  // In force at once, on disk soon after. Runs `change` on a copy of the
  // shared value under its lock; when it returns true the copy becomes the
  // shared value, a write is queued and true is returned; `done` later gets
  // the first write's result. When that write fails the change stays in
  // memory and waiting, and is written as soon as a write works again.
  // False, and nothing changed, once closed.
  bool change(const std::function<bool(HostConfig&)>& change, Done done = {});

  // Writes the record as it stands (the save at start-up), kept waiting like
  // a change when the write fails.
  void save(Done done = {});

  // In force once on disk. Runs `change` under the lock on a copy of the
  // record as it will be once the changes of this kind still waiting are
  // written; a refusal is returned and nothing is written. Otherwise the
  // members it changed are written together with the rest of the record as it
  // then stands, and take effect in the shared record only once that write
  // succeeded; `done` gets the write's result (a failed change leaves memory
  // as it was and is not tried again: its caller was told). Refused once
  // closed.
  Result<void> change_once_saved(const Edit& change, Done done);
  // The same, waiting for the write: the change's refusal or the write's
  // error. Blocks, so never on a loop, under the configuration's lock or in a
  // `Done`.
  Result<void> change_once_saved(const Edit& change);

  // Waits until every write asked for so far is done, or tried when writing
  // fails (blocks like the above).
  void flush();

  // Ends the writer: the writes asked for so far are done, a change still
  // waiting for a failed write is tried once more, and the thread ends. From
  // then on changes are refused and nothing is written, so whoever holds the
  // host lock closes the saver before letting the lock go. Blocks like the
  // above; later calls return once the first has ended the thread.
  void close();

 private:
  // One entry of the queue: a change waiting for its write.
  struct Request {
    enum class Kind { write, staged, flush } kind;  // staged: its members wait in staged_
    Done done;
  };
  // A change waiting to take effect: the record before and after it.
  struct Staged {
    HostConfig before;
    HostConfig after;
  };

  void run(lw::Receiver<Request> requests);
  // Writes the record as it stands with the first `staged` staged changes laid
  // over it; those take effect when the write succeeds and are dropped either way.
  Result<void> write(std::size_t staged);

  SharedConfig config_;
  std::filesystem::path path_;
  Writer writer_;
  lw::SaveReport report_;
  std::deque<Staged> staged_;  // under config_->mu, in the order of the queue
  lw::Sender<Request> requests_;  // under config_->mu, so requests queue in the order of the changes
  bool closed_ = false;           // under config_->mu
  std::mutex close_mu_;           // one close() joins the thread, the others wait for it
  std::jthread thread_;
};

}  // namespace lw::host
