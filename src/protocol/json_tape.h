// A whole JSON text read into a flat list of tokens (internal to lw_protocol).
//
// nlohmann-json's SAX parser does the lexing; this layer records the values in
// text order so a message can be built once its tag is known, wherever the tag
// stands. Objects and arrays record where they end, so a member of any size is
// skipped in one step.
#pragma once

#include <array>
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

// What a member's value may hold that a reader looks into.
enum class Nested : std::uint8_t { None, Object, Array };

struct MemberName {
  std::string_view name;
  Nested nested = Nested::None;
};

// The member names a reader can use, in a small hash table built at compile time.
class NameSet {
 public:
  static constexpr std::size_t kMaxNames = 64;  // one bit each in a 64-bit mask

  template <std::size_t N>
  constexpr explicit NameSet(const std::array<MemberName, N>& names, std::size_t count) {
    slots_.fill(-1);
    for (std::size_t i = 0; i < count && i < kMaxNames; ++i) {
      names_[i] = names[i];
      std::size_t slot = hash(names[i].name) % kSlots;
      while (slots_[slot] != -1) slot = (slot + 1) % kSlots;
      slots_[slot] = static_cast<std::int8_t>(i);
    }
    count_ = count;
  }

  std::size_t size() const { return count_; }

  // Index of `name` (below kMaxNames), or -1 when no reader uses it.
  int find(std::string_view name) const {
    for (std::size_t slot = hash(name) % kSlots;; slot = (slot + 1) % kSlots) {
      const int i = slots_[slot];
      if (i < 0) return -1;
      if (names_[static_cast<std::size_t>(i)].name == name) return i;
    }
  }

  Nested nested(int index) const { return names_[static_cast<std::size_t>(index)].nested; }

 private:
  static constexpr std::size_t kSlots = 256;

  static constexpr std::uint32_t hash(std::string_view s) {  // FNV-1a
    std::uint32_t h = 2166136261u;
    for (char c : s) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    return h;
  }

  std::array<std::int8_t, kSlots> slots_{};
  std::array<MemberName, kMaxNames> names_{};
  std::size_t count_ = 0;
};

// Reads `text` (exactly one JSON value with optional white space around it) into
// `tape`, replacing its content. On failure returns false and sets `error`.
//
// Only what a reader can use is recorded, so a large member nobody reads costs
// no memory: in an object, the member "t" and members named in `names` (each at
// most twice, which is enough to see a duplicate); values of other members, and
// the contents of containers a reader does not look into, are skipped. A
// container is looked into when it is the root object, an object under a name
// marked Nested::Object, an array under a name marked Nested::Array, or an
// object element of such an array. A skipped container inside a recorded place
// still leaves one token, so its kind can be named in an error.
bool parse(std::string_view text, const NameSet& names, Tape& tape, std::string& error);

// Index of the first token after the value at `i`.
inline std::size_t value_end(const Tape& tape, std::size_t i) {
  const Token& t = tape[i];
  return (t.kind == Kind::Object || t.kind == Kind::Array) ? t.end : i + 1;
}

// How a refused value is named in errors: "null", "integer `5`", "string \"x\"", "map"…
std::string describe(const Token& token);

}  // namespace lw::protocol::json
