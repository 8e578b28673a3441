// Raw DEFLATE (RFC 1951: no zlib header, no checksum) through zlib.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lw::p2p {

// One finished stream at the highest compression level.
std::string deflate_raw(std::string_view bytes);

// Inflates at most `max_out` bytes. Reaching that many stops quietly: the rest of
// the stream is neither inflated nor checked and the first `max_out` bytes are
// returned. A corrupt or unfinished stream, or bytes after its end, give nullopt.
std::optional<std::string> inflate_raw(std::string_view bytes, std::size_t max_out);

}  // namespace lw::p2p
