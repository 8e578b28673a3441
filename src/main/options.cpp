#include "main/options.h"

#include <algorithm>

#include "core/log.h"

namespace lw::cli {

namespace {

const OptionSpec* find_spec(std::span<const OptionSpec> specs, std::string_view name) {
  auto it = std::find_if(specs.begin(), specs.end(),
                         [&](const OptionSpec& s) { return s.name == name || (!s.alias.empty() && s.alias == name); });
  return it == specs.end() ? nullptr : &*it;
}

std::string quoted(std::string_view word) { return "'" + lw::printable(word) + "'"; }

bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

}  // namespace

Result<ReadOptions> read_options(std::span<char* const> args, std::span<const OptionSpec> specs) {
  ReadOptions out;
  bool operands_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (operands_only || !looks_like_option(word)) {
      out.operands.emplace_back(word);
      continue;
    }
    if (word == "--") {
      operands_only = true;
      continue;
    }
    const auto eq = word.starts_with("--") ? word.find('=') : std::string_view::npos;
    const std::string_view name = word.substr(0, eq);
    const OptionSpec* spec = find_spec(specs, name);
    if (!spec) return fail("unknown option " + quoted(name));
    const std::string shown = lw::printable(spec->name);
    std::string value;
    if (eq != std::string_view::npos) {
      if (!spec->takes_value) return fail(shown + " takes no value");
      value = std::string(word.substr(eq + 1));
    } else if (spec->takes_value) {
      if (i + 1 >= args.size() || looks_like_option(args[i + 1])) return fail(shown + " needs a value");
      value = args[++i];
    }
    if (spec->takes_value && value.empty()) return fail(shown + " needs a value");
    if (out.has(spec->name)) return fail(shown + " is given twice");
    out.values.emplace(std::string(spec->name), std::move(value));
  }
  return out;
}

}  // namespace lw::cli
