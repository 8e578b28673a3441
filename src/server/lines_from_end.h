// The lines of a file from its last to its first, read back in blocks: memory
// holds one block and at most `max_line` bytes of the line being gathered, so
// a line of any length costs no more than a short one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_reader.h"

namespace lw::server {

class LinesFromEnd {
 public:
  struct Line {
    std::string_view text;  // without its line feed and a carriage return before it; empty when too long
    bool too_long = false;  // longer than `max_line`: passed over, its text not kept
  };

  static constexpr std::size_t kBlockBytes = 64 * 1024;

  // The lines of the file's first `size` bytes, read `block_bytes` at a time. A
  // line feed ends a line; a last line without one counts too.
  LinesFromEnd(const platform::FileReader& file, std::uint64_t size, std::size_t max_line,
               std::size_t block_bytes = kBlockBytes);

  // The line before the one given last (the last line first); none once the
  // first line was given, or when the file cannot be read. The text stays
  // valid until the next call.
  std::optional<Line> next();
  // Whether reading stopped at a read error (or at a file cut shorter than `size`).
  bool failed() const { return failed_; }

 private:

  // Makes the block hold the bytes just before `pos` (0 < pos); false on a read error.
  bool load_before(std::uint64_t pos);

  const platform::FileReader& file_;
  const std::size_t max_line_;
  const std::size_t block_bytes_;
  std::uint64_t end_ = 0;  // where the next line ends: its line feed, or the end of the bytes read
  bool done_ = false;
  bool failed_ = false;
  std::vector<char> block_;
  std::uint64_t block_start_ = 0;  // the file offset of block_[0]
  std::string line_;
};

}  // namespace lw::server
