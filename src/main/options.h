// Reading a command's options the same way in every command: "--name",
// "--name VALUE" or "--name=VALUE", each option at most once, and a plain
// sentence for whatever does not fit, so a command refuses a malformed line at
// once instead of acting on part of it.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lw::cli {

struct OptionSpec {
  std::string_view name;  // with its dashes: "--listen"
  bool takes_value = false;
  // Another spelling of the same option ("-h" for "--help").
  std::string_view alias = {};
};

struct ReadOptions {
  // Each option given, under its name, with its value ("" for a switch).
  std::map<std::string, std::string, std::less<>> values;
  // The words that are no option, in order ("--" makes every later word one).
  std::vector<std::string> operands;

  bool has(std::string_view name) const { return values.find(name) != values.end(); }
  std::optional<std::string> value(std::string_view name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

// Fails with one of: "unknown option '--x'", "--x needs a value", "--x takes
// no value", "--x is given twice". An empty value counts as none, and a value
// given as the next word may not itself look like an option ("--server
// --no-direct" lacks its value). Control bytes are shown escaped.
Result<ReadOptions> read_options(std::span<char* const> args, std::span<const OptionSpec> specs);

}  // namespace lw::cli
