#include "main/terminal_lines.h"

#include <unistd.h>

#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

namespace lw::cli {

namespace {
// A longer line is cut here rather than held whole.
constexpr std::size_t kMaxLine = 4096;
}  // namespace

struct TerminalLines::Reader : std::enable_shared_from_this<Reader> {
  Reader(boost::asio::any_io_executor ex, OnLine f) : input(ex, ::dup(STDIN_FILENO)), buffer(kMaxLine), on_line(std::move(f)) {}

  void read() {
    boost::asio::async_read_until(input, buffer, '\n', [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      if (ec == boost::asio::error::not_found) n = self->buffer.size();  // a line over the limit
      else if (ec) return;  // the end of input, or the reader was closed
      std::string line(static_cast<const char*>(self->buffer.data().data()), n);
      self->buffer.consume(n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (self->on_line) self->on_line(line);
      self->read();
    });
  }

  boost::asio::posix::stream_descriptor input;
  boost::asio::streambuf buffer;
  OnLine on_line;
};

TerminalLines::TerminalLines(boost::asio::any_io_executor ex, OnLine on_line)
    : reader_(std::make_shared<Reader>(std::move(ex), std::move(on_line))) {
  reader_->read();
}

TerminalLines::~TerminalLines() {
  reader_->on_line = nullptr;
  boost::system::error_code ignored;
  reader_->input.close(ignored);
}

}  // namespace lw::cli
