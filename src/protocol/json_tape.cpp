#include "protocol/json_tape.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "protocol/json_text.h"

namespace lw::protocol::json {
namespace {

// Error texts quote at most this many characters of the input.
constexpr std::size_t kQuoteChars = 64;

std::string where(std::string_view text, std::size_t index) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < index && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start + 1);
}

class TapeBuilder {
 public:
  using json = nlohmann::json;

  TapeBuilder(std::string_view text, Tape& tape, std::string& error)
      : text_(text), tape_(tape), error_(error) {}

  bool null() { return push(Kind::Null); }
  bool boolean(bool v) {
    push(Kind::Bool);
    tape_.back().boolean = v;
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    push(Kind::Int);
    tape_.back().num.i = v;
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    push(Kind::Uint);
    tape_.back().num.u = v;
    return true;
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    push(Kind::Float);
    tape_.back().num.d = v;
    return true;
  }
  bool string(json::string_t& v) {
    push(Kind::String);
    tape_.back().text = std::move(v);
    return true;
  }
  bool binary(json::binary_t&) { return false; }  // never produced by the text parser
  bool key(json::string_t& v) {
    tape_.emplace_back();
    tape_.back().kind = Kind::Key;
    tape_.back().text = std::move(v);
    return true;
  }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // nlohmann counts characters read; the offending one is the last of them.
    const std::size_t index = position == 0 ? 0 : position - 1;
    if (depth_ == 0 && !tape_.empty()) {
      error_ = "trailing characters" + where(text_, index);
      return false;
    }
    std::string_view what = ex.what();
    if (const auto close = what.find("] "); what.starts_with("[json.exception.") &&
                                            close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    // The library quotes the token it choked on, which may be long or not UTF-8.
    error_ = lw::utf8::sanitize(lw::utf8::truncate_chars(what, 200));
    return false;
  }

 private:
  bool push(Kind kind) {
    tape_.emplace_back();
    tape_.back().kind = kind;
    return true;
  }
  bool open(Kind kind) {
    if (depth_ == kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    open_[depth_++] = static_cast<std::uint32_t>(tape_.size());
    return push(kind);
  }
  bool close() {
    tape_[open_[--depth_]].end = static_cast<std::uint32_t>(tape_.size());
    return true;
  }

  std::string_view text_;
  Tape& tape_;
  std::string& error_;
  int depth_ = 0;
  std::array<std::uint32_t, kMaxDepth> open_;  // tape index of each open container; filled as they open
};

}  // namespace

bool parse(std::string_view text, Tape& tape, std::string& error) {
  tape.clear();
  // nlohmann skips a leading byte order mark; the protocol allows only white space.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
    error = "expected value" + where(text, 0);
    return false;
  }
  // Token indices are 32-bit; a text of 4 GiB is far beyond any connection's limit.
  if (text.size() >= 0xFFFFFFFFu) {
    error = "message too large";
    return false;
  }
  TapeBuilder builder(text, tape, error);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok && error.empty()) error = "invalid JSON";
  return ok;
}

std::string describe(const Token& token) {
  std::string out;
  switch (token.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return token.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Int:
      out = "integer `";
      append_int(out, token.num.i);
      out.push_back('`');
      return out;
    case Kind::Uint:
      out = "integer `";
      append_uint(out, token.num.u);
      out.push_back('`');
      return out;
    case Kind::Float:
      out = "floating point `";
      append_double(out, token.num.d);
      out.push_back('`');
      return out;
    case Kind::String:
    case Kind::Key: {
      out = "string ";
      const std::size_t chars = lw::utf8::char_count(token.text);
      append_string(out, chars > kQuoteChars ? lw::utf8::truncate_chars(token.text, kQuoteChars) + "…"
                                             : token.text);
      return out;
    }
    case Kind::Object: return "map";
    case Kind::Array: return "sequence";
  }
  return "value";
}

}  // namespace lw::protocol::json
