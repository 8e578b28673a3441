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

  TapeBuilder(std::string_view text, const NameSet& names, Tape& tape, std::string& error)
      : text_(text), names_(names), tape_(tape), error_(error) {}

  bool null() {
    scalar(Kind::Null);
    return true;
  }
  bool boolean(bool v) {
    if (scalar(Kind::Bool)) tape_.back().boolean = v;
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    if (scalar(Kind::Int)) tape_.back().num.i = v;
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (scalar(Kind::Uint)) tape_.back().num.u = v;
    return true;
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    if (scalar(Kind::Float)) tape_.back().num.d = v;
    return true;
  }
  bool string(json::string_t& v) {
    if (scalar(Kind::String)) tape_.back().text = std::move(v);
    return true;
  }
  bool binary(json::binary_t&) { return false; }  // never produced by the text parser

  bool key(json::string_t& v) {
    Open& object = open_[depth_ - 1];
    if (!object.live) return true;
    next_ = Action::Skip;
    if (v == "t") {
      if (object.tags == 2) return true;  // a second one already makes the duplicate
      ++object.tags;
    } else {
      const int index = names_.find(v);
      if (index < 0) return true;
      const std::uint64_t bit = std::uint64_t{1} << index;
      if (object.twice & bit) return true;
      (object.once & bit ? object.twice : object.once) |= bit;
      nested_ = names_.nested(index);
    }
    next_ = Action::Record;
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
    if (depth_ == 0 && root_started_) {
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
  enum class Action : std::uint8_t { Skip, Record };

  struct Open {
    std::uint32_t token;  // kNoToken when the container itself was skipped
    bool live;            // its members or elements are recorded
    bool is_array;
    std::uint8_t tags;    // members "t" met so far
    std::uint64_t once;   // names met once, as NameSet bits
    std::uint64_t twice;  // names met twice
  };
  static constexpr std::uint32_t kNoToken = 0xFFFFFFFFu;

  // Whether the value that starts now is recorded, and whether a container
  // starting now is looked into.
  bool record_next(Kind kind, bool& live) {
    live = false;
    if (depth_ == 0) {
      root_started_ = true;
      live = kind == Kind::Object;
      return true;
    }
    const Open& parent = open_[depth_ - 1];
    if (!parent.live) return false;
    if (parent.is_array) {  // elements of a list: records
      live = kind == Kind::Object;
      return true;
    }
    if (next_ == Action::Skip) return false;
    next_ = Action::Skip;
    live = (kind == Kind::Object && nested_ == Nested::Object) ||
           (kind == Kind::Array && nested_ == Nested::Array);
    nested_ = Nested::None;
    return true;
  }

  bool scalar(Kind kind) {
    bool live;
    if (!record_next(kind, live)) return false;
    tape_.emplace_back();
    tape_.back().kind = kind;
    return true;
  }

  bool open(Kind kind) {
    if (depth_ == kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    bool live;
    std::uint32_t token = kNoToken;
    if (record_next(kind, live)) {
      token = static_cast<std::uint32_t>(tape_.size());
      tape_.emplace_back();
      tape_.back().kind = kind;
    }
    open_[depth_++] = Open{token, live, kind == Kind::Array, 0, 0, 0};
    return true;
  }

  bool close() {
    const Open& done = open_[--depth_];
    if (done.token != kNoToken) tape_[done.token].end = static_cast<std::uint32_t>(tape_.size());
    return true;
  }

  std::string_view text_;
  const NameSet& names_;
  Tape& tape_;
  std::string& error_;
  int depth_ = 0;
  bool root_started_ = false;
  Action next_ = Action::Skip;
  Nested nested_ = Nested::None;
  std::array<Open, kMaxDepth> open_;  // the containers open now; filled as they open
};

}  // namespace

bool parse(std::string_view text, const NameSet& names, Tape& tape, std::string& error) {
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
  TapeBuilder builder(text, names, tape, error);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok && error.empty()) error = "invalid JSON";
  // The library takes a NUL byte outside a string for the end of the input, so a
  // value followed by NUL and anything at all would pass. Inside a string NUL is
  // refused, and before the value ends it stops the parse, so after a success the
  // first NUL is always past the value.
  if (ok) {
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
      error = "trailing characters" + where(text, nul);
      tape.clear();
      return false;
    }
  }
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
