// Lines typed on the terminal, read by a thread of their own and handed to an
// event loop: the reading ends when this is destroyed (on the loop, or once
// the loop has stopped).
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "platform/terminal_reader.h"

namespace lw::cli {

class TerminalLines {
 public:
  using OnLine = std::function<void(std::string_view line)>;
  // Reads standard input (a terminal) until its end; each whole line goes to
  // `on_line` on the loop of `ex`. The terminal is read only while this
  // program is its foreground job, and is left as it was found.
  TerminalLines(boost::asio::any_io_executor ex, OnLine on_line);
  ~TerminalLines();
  TerminalLines(const TerminalLines&) = delete;
  TerminalLines& operator=(const TerminalLines&) = delete;

 private:
  struct Handover;
  void read_lines(boost::asio::any_io_executor ex);

  std::shared_ptr<Handover> handover_;
  std::unique_ptr<platform::TerminalReader> reader_;
  std::thread thread_;
};

}  // namespace lw::cli
