#include "app/semantic_version.h"

#include <limits>

namespace lw::app {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

Result<std::uint64_t> parse_number(std::string_view part, const char* what) {
  if (part.empty()) return fail(std::string("empty ") + what + " version number");
  if (!all_digits(part)) return fail(std::string("invalid ") + what + " version number: '" + std::string(part) + "'");
  if (part.size() > 1 && part[0] == '0')
    return fail(std::string("leading zero in the ") + what + " version number");
  std::uint64_t value = 0;
  for (char c : part) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return fail(std::string(what) + " version number is too large");
    value = value * 10 + digit;
  }
  return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
  const char* what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return fail(std::string("empty identifier in the ") + what);
    for (char c : id)
      if (!is_identifier_char(c)) return fail(std::string("invalid character in the ") + what + ": '" + std::string(id) + "'");
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id))
      return fail("leading zero in a numeric pre-release identifier: '" + std::string(id) + "'");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  if (text.empty()) return fail("empty version text");
  SemanticVersion v;
  std::string_view core = text;
  std::size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(core.substr(plus + 1), false);
    if (!build) return std::move(build).take_error();
    v.build = std::move(*build);
    core = core.substr(0, plus);
  }
  std::size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    auto pre = parse_identifiers(core.substr(dash + 1), true);
    if (!pre) return std::move(pre).take_error();
    v.pre_release = std::move(*pre);
    core = core.substr(0, dash);
  }
  std::size_t d1 = core.find('.');
  std::size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos)
    return fail("expected three version numbers separated by '.': '" + std::string(core) + "'");
  auto major = parse_number(core.substr(0, d1), "major");
  if (!major) return std::move(major).take_error();
  auto minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return std::move(minor).take_error();
  auto patch = parse_number(core.substr(d2 + 1), "patch");
  if (!patch) return std::move(patch).take_error();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string to_string(const SemanticVersion& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  auto join = [&](char lead, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    out += lead;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) out += '.';
      out += ids[i];
    }
  };
  join('-', v.pre_release);
  join('+', v.build);
  return out;
}

}  // namespace lw::app
