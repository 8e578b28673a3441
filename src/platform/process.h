// Child processes whose error output the program reads, and the program's own
// executable path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace lw::platform {

// The reading end of a child's error output, read as lines.
class LineReader {
 public:
  virtual ~LineReader() = default;
  enum class Status { Line, End, Failed };
  // The next line without its line feed (and a carriage return before it).
  // Bytes beyond `max_line` of one line are read and dropped. Interrupted reads
  // are retried; End at the end of the stream; Failed on a read error.
  virtual Status read_line(std::string& line, std::size_t max_line) = 0;
};

// A started child: its own process group, standard input and output on the null
// device, error output piped to this program. It is killed (with everything in
// its group) if this program dies first.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  // Hands out the error-output reader once; later calls give null.
  virtual std::unique_ptr<LineReader> take_error_output() = 0;
  // Ends the child's whole process group at once and waits for the child, with
  // no time limit. Failures are ignored; calling it again does nothing.
  virtual void terminate_and_wait() = 0;
};

// Starts `program` with `args` (not including the program itself), inheriting the
// environment and working folder. The error is the system's text.
Result<std::unique_ptr<ChildProcess>> spawn_with_error_output(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args);

// The running program's executable, when the system can tell.
std::optional<std::filesystem::path> own_executable_path();

}  // namespace lw::platform
