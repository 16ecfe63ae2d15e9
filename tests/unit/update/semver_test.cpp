/*
 * Checks version parsing and ordering. Accepted inputs are compared field by field and printed
 * back, refused ones must give an exact error naming the part at fault, and a chain of versions in
 * ascending order is compared pair by pair. The ordering tests build on the parser and dereference
 * its results unchecked, so their inputs must be valid versions.
 */
#include "update/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrine {
namespace {

TEST(ParseSemver, AcceptsTheGrammar) {
  // The leading-zero rule covers the three numbers and all-digit pre-release identifiers. "0a" is
  // allowed because it has a letter, and build metadata keeps "001" as written. The largest number
  // accepted is 2^64 - 1.
  const struct {
    const char* input;
    uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  } cases[] = {
      {"0.1.39", 0, 1, 39, {}, {}},
      {"0.0.0", 0, 0, 0, {}, {}},
      {"10.20.30", 10, 20, 30, {}, {}},
      {"18446744073709551615.0.0", UINT64_MAX, 0, 0, {}, {}},
      {"1.0.0-alpha", 1, 0, 0, {"alpha"}, {}},
      {"1.0.0-beta.11", 1, 0, 0, {"beta", "11"}, {}},
      {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
      {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
      {"1.0.0-0a", 1, 0, 0, {"0a"}, {}},
      {"1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
      {"1.0.0+001.exp-sha", 1, 0, 0, {}, {"001", "exp-sha"}},
      {"1.0.0-rc.1+build.1", 1, 0, 0, {"rc", "1"}, {"build", "1"}},
      {"1.0.0-a-b+c-d", 1, 0, 0, {"a-b"}, {"c-d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = parse_semver(c.input);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
    EXPECT_EQ(v->build, c.build);
    // Printing must restore the input exactly, build metadata included.
    EXPECT_EQ(v->str(), c.input);
  }
}

TEST(ParseSemver, RejectsWithReason) {
  // Parsing stops at the first fault, and the text tells whether it lay inside a part ("while
  // parsing") or just behind it ("after"). 18446744073709551616 is one more than a 64-bit number
  // can hold. "é" is two bytes in UTF-8, 0xC3 0xA9, and the first is reported in hex because it is
  // not a printable character by itself.
  const struct {
    const char* input;
    const char* error;
  } cases[] = {
      {"", "empty string, expected a semver version"},
      {"v1.2.3", "unexpected character 'v' while parsing major version number"},
      {" 1.2.3", "unexpected character ' ' while parsing major version number"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1", "unexpected end of input after major version number"},
      {"1.2", "unexpected end of input after minor version number"},
      {"1.2.", "unexpected end of input while parsing patch version number"},
      {"1..3", "unexpected character '.' while parsing minor version number"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
      {"1,2.3", "unexpected character ',' after major version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.02.3", "invalid leading zero in minor version number"},
      {"1.2.03", "invalid leading zero in patch version number"},
      {"18446744073709551616.0.0", "value of major version number is too large"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a.", "empty identifier segment in pre-release identifier"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-a_b", "unexpected character '_' in pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3+a..b", "empty identifier segment in build metadata"},
      {"1.2.3+a+b", "unexpected character '+' in build metadata"},
      {"1.2.3+é", "unexpected character byte 0xC3 in build metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = parse_semver(c.input);
    // Should a bad input be accepted, the failure message shows what it was parsed as.
    ASSERT_FALSE(v.ok()) << v->str();
    EXPECT_EQ(v.error(), c.error);
  }
}

TEST(SemverPrecedence, OrdersAscendingChain) {
  // Each entry has lower precedence than every later one.
  // clang-format off
  const char* chain[] = {
      "0.1.38",        "0.1.39-rc.1",   "0.1.39",        "0.1.40",         "0.2.0",
      "0.10.0",        "1.0.0-0",       "1.0.0-9",       "1.0.0-10",       "1.0.0-alpha",
      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",   "1.0.0-beta.11",
      "1.0.0-rc.1",    "1.0.0",         "1.9.0",         "1.10.0",         "1.11.0",
      "2.0.0",         "18446744073709551615.0.0",
  };
  // clang-format on
  std::vector<SemVer> versions;
  for (const char* text : chain) versions.push_back(*parse_semver(text));
  // All 22 x 22 ordered pairs are compared, not just neighbours, so each pair is tested in both
  // directions and each version against itself. The chain tells numeric from text order: beta.2
  // comes before beta.11 and 1.9.0 before 1.10.0, though as text they would sort the other way.
  // Numeric identifiers come before words, and a release after its own pre-releases.
  for (size_t i = 0; i < versions.size(); ++i) {
    for (size_t j = 0; j < versions.size(); ++j) {
      SCOPED_TRACE(std::string(chain[i]) + " vs " + chain[j]);
      EXPECT_EQ(versions[i] < versions[j], i < j);
      EXPECT_EQ(versions[i] == versions[j], i == j);
    }
  }
}

TEST(SemverPrecedence, IgnoresBuildMetadata) {
  auto a = *parse_semver("1.0.0+a");
  auto b = *parse_semver("1.0.0+b.2");
  // Equality ignores build metadata just as ordering does, so two versions that print differently
  // can be equal.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, *parse_semver("1.0.0"));
  EXPECT_FALSE(*parse_semver("1.0.0+zzz") > *parse_semver("1.0.0"));
  // The pre-release decides here; the higher build number on the left has no say.
  EXPECT_LT(*parse_semver("1.0.0-rc.1+build.9"), *parse_semver("1.0.0+build.1"));
}

}  // namespace
}  // namespace tavrine
