#include "main/terminal_lines.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include <boost/asio/post.hpp>

#include "core/log.h"
#include "platform/thread_name.h"

namespace lw::cli {

namespace {
// A longer line is cut here rather than held whole.
constexpr std::size_t kMaxLine = 4096;
// Lines handed to the loop and not yet handled there; a paste of many lines
// waits in the terminal beyond this.
constexpr std::size_t kMaxHandedOver = 16;
}  // namespace

// Shared with the handlers posted to the loop, which may outlive this object
// unrun when the loop has stopped.
struct TerminalLines::Handover {
  std::mutex mu;
  std::condition_variable room;
  std::size_t waiting = 0;  // posted, not yet handled
  bool stopping = false;
  OnLine on_line;  // used and cleared on the loop (or once it has stopped)
};

TerminalLines::TerminalLines(boost::asio::any_io_executor ex, OnLine on_line)
    : handover_(std::make_shared<Handover>()) {
  handover_->on_line = std::move(on_line);
  auto reader = platform::open_terminal_reader();
  if (!reader) {
    logger("ostrane_desktop")->warn("cannot read the terminal: {}", reader.error());
    return;
  }
  reader_ = std::move(reader).value();
  thread_ = std::thread([this, ex = std::move(ex)] { read_lines(ex); });
}

TerminalLines::~TerminalLines() {
  {
    std::lock_guard lock(handover_->mu);
    handover_->stopping = true;
  }
  handover_->room.notify_all();
  handover_->on_line = nullptr;
  if (reader_) reader_->stop();
  if (thread_.joinable()) thread_.join();
}

void TerminalLines::read_lines(boost::asio::any_io_executor ex) {
  platform::set_current_thread_name("lw-terminal");
  std::string line;
  while (reader_->next_line(line, kMaxLine) == platform::TerminalReader::Status::Line) {
    {
      std::unique_lock lock(handover_->mu);
      handover_->room.wait(lock, [&] { return handover_->stopping || handover_->waiting < kMaxHandedOver; });
      if (handover_->stopping) return;
      ++handover_->waiting;
    }
    boost::asio::post(ex, [handover = handover_, line = std::move(line)] {
      if (handover->on_line) handover->on_line(line);
      {
        std::lock_guard lock(handover->mu);
        --handover->waiting;
      }
      handover->room.notify_all();
    });
    line.clear();
  }
}

}  // namespace lw::cli
