// Lines typed on the terminal, read on an event loop without a thread of their
// own: the reading ends when this is destroyed (on the loop, or once the loop
// has stopped).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace lw::cli {

class TerminalLines {
 public:
  using OnLine = std::function<void(std::string_view line)>;
  // Reads standard input (a terminal) until its end; each whole line goes to `on_line`.
  TerminalLines(boost::asio::any_io_executor ex, OnLine on_line);
  ~TerminalLines();
  TerminalLines(const TerminalLines&) = delete;
  TerminalLines& operator=(const TerminalLines&) = delete;

 private:
  struct Reader;
  std::shared_ptr<Reader> reader_;
};

}  // namespace lw::cli
