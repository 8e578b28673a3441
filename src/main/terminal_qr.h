// A QR code drawn with block characters, for a terminal.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace lw::cli {

// The QR code of `text` as lines of text, two rows of modules to a line, with
// a quiet zone around it. Light modules are drawn (terminals mostly show light
// text on a dark ground), dark ones left blank, so the code reads right side up.
Result<std::string> terminal_qr(std::string_view text);

}  // namespace lw::cli
