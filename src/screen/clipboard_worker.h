// The desktop clipboard on a thread of its own. A read can wait up to a second
// for a clipboard owner that does not answer; the input thread hands its reads
// and writes over and waits at most a few milliseconds for them, so its input
// is never held up by the clipboard.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/result.h"
#include "platform/clipboard.h"

namespace lw::screen {

// How long a caller waits for the clipboard before it goes on without the answer.
inline constexpr std::chrono::milliseconds kClipboardAnswerWait{10};

class ClipboardWorker {
 public:
  // `answer_wait`: how long write() and read() wait (tests whose clipboard
  // answers at once wait for every answer instead of racing this thread).
  explicit ClipboardWorker(std::unique_ptr<platform::Clipboard> clipboard,
                           std::chrono::milliseconds answer_wait = kClipboardAnswerWait);
  // Joins the thread: a read under way ends within the clipboard's own wait.
  ~ClipboardWorker();
  ClipboardWorker(const ClipboardWorker&) = delete;
  ClipboardWorker& operator=(const ClipboardWorker&) = delete;

  // Makes `text` the clipboard's content, after any write queued before it.
  // Waits at most the answer wait for it to be done.
  void write(std::string text);

  // Starts a read unless one is under way, then waits at most the answer
  // wait for a finished read. The answer of a read that began
  // before a later write is thrown away (it would show the old text as new).
  // None while the read is still under way; it is handed out once, by this
  // call or a later one.
  std::optional<Result<std::string>> read();

 private:
  void run();

  std::unique_ptr<platform::Clipboard> clipboard_;
  const std::chrono::milliseconds answer_wait_;
  std::mutex mu_;
  std::condition_variable wake_;  // to the worker
  std::condition_variable done_;  // to the caller
  std::optional<std::string> write_;  // the newest text to write; older ones are overtaken
  std::uint64_t writes_ = 0;          // writes asked for
  std::uint64_t written_ = 0;         // writes done
  bool read_wanted_ = false;
  bool reading_ = false;
  std::optional<Result<std::string>> answer_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace lw::screen
