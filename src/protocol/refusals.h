// Refusals of the server that its hosts act on, word for word: the host knows
// one by its whole sentence, so server and host share the text.
#pragma once

#include <string_view>

namespace lw::protocol {

// The host's id is known with another device's key. Asking again changes
// nothing; only new settings (a new id) do.
inline constexpr std::string_view kIdOfAnotherDevice =
    "This ID belongs to another device. Delete your config to get a new ID.";

}  // namespace lw::protocol
