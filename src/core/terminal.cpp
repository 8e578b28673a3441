#include "core/terminal.h"

#include <mutex>

namespace lw {

namespace {
std::mutex terminal_mu;
}  // namespace

void write_terminal(std::FILE* stream, std::string_view text) {
  std::lock_guard lock(terminal_mu);
  // Whatever else is buffered goes first. Standard error has no buffer, so the
  // text is one write; standard output's buffer is empty now, the text fits in
  // it and goes out at the flush.
  std::fflush(stream);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace lw
