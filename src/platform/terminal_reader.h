// Lines typed on the terminal that is standard input, read by a thread of the
// caller's while the program serves, in the terminal's foreground or not.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/result.h"

namespace lw::platform {

// Standard input's flags are never changed: its open file description is
// shared with the shell and every program run on the terminal after this one,
// which must find it blocking as it was. A line is read only once the terminal
// has it whole, and only while this program is in the terminal's foreground
// (what is typed otherwise is meant for the job in front); in the background
// the reader waits, looking now and then whether it is in front again. A
// terminal that is not this program's controlling one is never read.
class TerminalReader {
 public:
  virtual ~TerminalReader() = default;
  enum class Status { Line, End, Stopped };
  // Waits for the next line and gives it without its line end; a longer one
  // than `max_line` bytes comes in pieces of that size. End at the end of the
  // input (or when the terminal has gone, or is not or no longer this
  // program's controlling terminal), Stopped once stop() was called.
  virtual Status next_line(std::string& line, std::size_t max_line) = 0;
  // Ends the wait of next_line, now and for every later call; from any thread.
  virtual void stop() = 0;
};

// The error is the system's text.
Result<std::unique_ptr<TerminalReader>> open_terminal_reader();

}  // namespace lw::platform
