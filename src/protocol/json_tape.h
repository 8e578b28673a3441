// A whole JSON text read into a flat list of tokens (internal to lw_protocol).
//
// nlohmann-json's SAX parser does the lexing; this layer records the values in
// text order so a message can be built once its tag is known, wherever the tag
// stands. Objects and arrays record where they end, so a member of any size is
// skipped in one step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lw::protocol::json {

// Objects and arrays nest at most this deep, the message's own object counting as 1.
inline constexpr int kMaxDepth = 127;

enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Key, Object, Array };

struct Token {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint32_t end = 0;  // Object/Array: index of the first token after the value
  union {
    std::int64_t i;   // Int: negative integers
    std::uint64_t u;  // Uint: non-negative integers
    double d;         // Float: numbers with fraction or exponent, or too large
  } num{};
  std::string text;  // String value or Key name
};

using Tape = std::vector<Token>;

// Reads `text` (exactly one JSON value with optional white space around it) into
// `tape`, replacing its content. On failure returns false and sets `error`.
bool parse(std::string_view text, Tape& tape, std::string& error);

// Index of the first token after the value at `i`.
inline std::size_t value_end(const Tape& tape, std::size_t i) {
  const Token& t = tape[i];
  return (t.kind == Kind::Object || t.kind == Kind::Array) ? t.end : i + 1;
}

// How a refused value is named in errors: "null", "integer `5`", "string \"x\"", "map"…
std::string describe(const Token& token);

}  // namespace lw::protocol::json
