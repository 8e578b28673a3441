// Low-level pieces of the protocol's compact JSON writer (internal to lw_protocol).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lw::protocol::json {

// Appends `s` as a JSON string: quote, reverse solidus and control characters
// escaped (\b \t \n \f \r, others as \u00xx), everything else copied. Invalid
// UTF-8 sequences become U+FFFD so the text always stays a valid text frame.
void append_string(std::string& out, std::string_view s);

void append_uint(std::string& out, std::uint64_t v);
void append_int(std::string& out, std::int64_t v);

// Shortest text that reads back as the same float, with at least one digit
// after the point (30.0, 29.5); null when the value is not finite.
void append_float(std::string& out, float v);

// The same rule for a double; used to describe refused numbers.
void append_double(std::string& out, double v);

}  // namespace lw::protocol::json
