#include "server/lines_from_end.h"

#include <algorithm>

namespace lw::server {

LinesFromEnd::LinesFromEnd(const platform::FileReader& file, std::uint64_t size, std::size_t max_line,
                           std::size_t block_bytes)
    : file_(file), max_line_(max_line), block_bytes_(std::max<std::size_t>(block_bytes, 1)), end_(size) {
  if (size == 0 || !load_before(size)) {
    done_ = true;
    return;
  }
  // A final line feed ends the last line; no empty line follows it.
  if (block_.back() == '\n') --end_;
}

bool LinesFromEnd::load_before(std::uint64_t pos) {
  const std::uint64_t start = pos > block_bytes_ ? pos - block_bytes_ : 0;
  block_.resize(static_cast<std::size_t>(pos - start));
  auto got = file_.read_at(start, block_);
  // A file cut shorter meanwhile reads as a read error: what is left is not the file measured.
  if (!got || *got != block_.size()) {
    failed_ = true;
    return false;
  }
  block_start_ = start;
  return true;
}

std::optional<LinesFromEnd::Line> LinesFromEnd::next() {
  if (done_) return std::nullopt;
  line_.clear();
  bool too_long = false;
  std::uint64_t pos = end_;  // the line's bytes gathered so far begin here
  for (;;) {
    if (pos == 0) {
      done_ = true;  // this line is the file's first
      break;
    }
    if (pos <= block_start_ || pos > block_start_ + block_.size()) {
      if (!load_before(pos)) {
        done_ = true;
        return std::nullopt;
      }
    }
    const std::string_view before(block_.data(), static_cast<std::size_t>(pos - block_start_));
    const std::size_t feed = before.rfind('\n');
    const std::size_t from = feed == std::string_view::npos ? 0 : feed + 1;
    const std::string_view part = before.substr(from);
    if (!too_long) {
      if (line_.size() + part.size() > max_line_) {
        too_long = true;
        line_.clear();
      } else {
        line_.insert(0, part);
      }
    }
    pos = block_start_ + from;
    if (feed != std::string_view::npos) {
      end_ = pos - 1;  // the line feed that ends the line before this one
      break;
    }
  }
  std::string_view text = line_;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return Line{text, too_long};
}

}  // namespace lw::server
