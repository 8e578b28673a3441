#include "screen/clipboard_worker.h"

#include <utility>

#include "platform/thread_name.h"

namespace lw::screen {

ClipboardWorker::ClipboardWorker(std::unique_ptr<platform::Clipboard> clipboard,
                                 std::chrono::milliseconds answer_wait)
    : clipboard_(std::move(clipboard)), answer_wait_(answer_wait), thread_([this] { run(); }) {}

ClipboardWorker::~ClipboardWorker() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ClipboardWorker::write(std::string text) {
  std::unique_lock lock(mu_);
  write_ = std::move(text);
  auto mine = ++writes_;
  // A read under way began before this text: its answer is stale.
  answer_.reset();
  wake_.notify_all();
  done_.wait_for(lock, answer_wait_, [&] { return written_ >= mine; });
}

std::optional<Result<std::string>> ClipboardWorker::read() {
  std::unique_lock lock(mu_);
  if (!answer_ && !reading_ && !read_wanted_) {
    read_wanted_ = true;
    wake_.notify_all();
  }
  done_.wait_for(lock, answer_wait_, [&] { return answer_.has_value(); });
  return std::exchange(answer_, std::nullopt);
}

void ClipboardWorker::run() {
  platform::set_current_thread_name("ostrane-clipbd");
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || write_ || read_wanted_; });
    if (stop_) return;
    if (write_) {
      auto text = std::move(*write_);
      write_.reset();
      auto upto = writes_;
      lock.unlock();
      (void)clipboard_->write_text(std::move(text));
      lock.lock();
      written_ = upto;
      done_.notify_all();
      continue;  // writes go before reads
    }
    read_wanted_ = false;
    reading_ = true;
    auto before = writes_;
    lock.unlock();
    auto text = clipboard_->read_text();
    lock.lock();
    reading_ = false;
    if (writes_ == before) answer_ = std::move(text);
    done_.notify_all();
  }
}

}  // namespace lw::screen
