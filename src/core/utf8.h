// UTF-8 text helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lw::utf8 {

// Decodes one code point at `pos`; returns its length in bytes, or 0 when the bytes
// there do not start a valid sequence (`bad_len` gets the length of the maximal
// invalid subpart, at least 1).
std::size_t decode(std::string_view s, std::size_t pos, char32_t* cp, std::size_t* bad_len = nullptr);

bool is_valid(std::string_view s);

// Replaces every invalid sequence by U+FFFD (one per maximal invalid subpart).
std::string sanitize(std::string_view s);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes leading and trailing White_Space characters. Expects valid UTF-8.
std::string_view trim(std::string_view s);

// Number of code points (invalid bytes count one each).
std::size_t char_count(std::string_view s);

// The first `max_chars` code points of `s`.
std::string truncate_chars(std::string_view s, std::size_t max_chars);

// The longest start of `s` of at most `max_bytes` bytes that splits no code
// point (an invalid byte counts as one of its own).
std::string truncate_bytes(std::string_view s, std::size_t max_bytes);

void append(std::string& out, char32_t cp);

}  // namespace lw::utf8
