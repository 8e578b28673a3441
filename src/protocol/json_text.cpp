/*
 * Writes pieces of compact JSON text by appending to a caller's string: escaped strings with
 * invalid UTF-8 replaced, integers in decimal, and floats or doubles in their shortest form that
 * reads back as the same value. Each function only appends, so a writer builds a whole message by
 * calling them in turn on one buffer.
 */
#include "protocol/json_text.h"

#include <charconv>
#include <cmath>

#include "core/utf8.h"

namespace lw::protocol::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that cannot be copied as they are: controls, quote, reverse solidus, non-ASCII.
bool needs_care(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

template <class T>
void append_shortest(std::string& out, T v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // the buffer is large enough for any float or double
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out.append(text);
  // Keeps the number visibly fractional: to_chars gives "30" for 30.0f, which becomes "30.0",
  // while "29.5" or a text with an exponent stays as written.
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes that need no care are not copied one at a time; they stay in the pending run from
    // `run` to `i`, which is appended in one piece when an escape or the end is reached.
    if (!needs_care(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t cp;
      std::size_t bad = 0;
      const std::size_t len = lw::utf8::decode(s, i, &cp, &bad);
      // A valid multi-byte sequence joins the run unchanged; a return of 0 means invalid input,
      // and the decoder's `bad` count says how many bytes are dropped in favour of the replacement
      // bytes.
      if (len != 0) {
        i += len;
        continue;
      }
      out.append(s.substr(run, i - run));
      out.append("\xEF\xBF\xBD");
      i += bad;
      run = i;
      continue;
    }
    out.append(s.substr(run, i - run));
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
        out.append(esc, sizeof esc);
      }
    }
    ++i;
    run = i;
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void append_float(std::string& out, float v) { append_shortest(out, v); }

void append_double(std::string& out, double v) { append_shortest(out, v); }

}  // namespace lw::protocol::json
