#pragma once
// Semantic versions: the package version and the versions an update manifest
// offers. Comparison is by precedence, so build metadata never makes a
// version newer.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tavrine {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build identifiers

  std::string str() const;

  // Precedence: a pre-release sorts below its release; build metadata is ignored,
  // so 1.0.0+a == 1.0.0+b.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// Strict: "MAJOR.MINOR.PATCH[-PRE][+BUILD]", no leading 'v', no blanks, no
// leading zeros in numbers.
Result<SemVer> parse_semver(std::string_view text);

}  // namespace tavrine
