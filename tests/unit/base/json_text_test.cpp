/*
 * Checks the exact text of quoted JSON strings and of the phrases that describe a JSON value by
 * its type.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json_text.hpp"

namespace tavrine {
namespace {

TEST(JsonText, Quote) {
  // The length 3 is needed because the first character is a NUL, which would end a plain literal.
  // 0x7f and é stay as they are: of the control characters, those below 0x20 are escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"/", R"("/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f é", "\"\x7f é\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(json_quote(in), out);
}

TEST(JsonText, Describe) {
  // 18446744073709551615 is 2^64 - 1, which would come out wrong through a signed 64-bit integer.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},           {"true", "boolean `true`"},
      {"-3", "integer `-3`"},     {"18446744073709551615", "integer `18446744073709551615`"},
      {"2.5", "floating point `2.5`"}, {"\"a\\\"b\"", "string \"a\\\"b\""},
      {"[1]", "sequence"},        {"{}", "map"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(describe_json_value(nlohmann::json::parse(json)), text);

}

}  // namespace
}  // namespace tavrine
