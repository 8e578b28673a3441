// Versions after Semantic Versioning 2.0.0: parse and print.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lw::app {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::vector<std::string> build;        // dot-separated identifiers after "+"

  bool operator==(const SemanticVersion&) const = default;
};

// "1.2.3-rc.1+build.5": three numbers without leading zeros, then optional
// pre-release and build-metadata identifiers of [0-9A-Za-z-]; numeric pre-release
// identifiers have no leading zeros either.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// "major.minor.patch", then "-" and the pre-release, then "+" and the build metadata.
std::string to_string(const SemanticVersion& version);

}  // namespace lw::app
