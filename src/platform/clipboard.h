// The desktop's clipboard text.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"

namespace lw::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text as valid UTF-8 (invalid bytes become U+FFFD); fails
  // when there is no text or the owner does not answer.
  virtual Result<std::string> read_text() = 0;
  // Makes `text` the clipboard's content.
  virtual Result<void> write_text(std::string text) = 0;
};

// The clipboard of the X display `display` (":N"; empty means $DISPLAY), served
// from its own connection and thread for as long as the object lives.
Result<std::unique_ptr<Clipboard>> open_clipboard(const std::string& display);

}  // namespace lw::platform
