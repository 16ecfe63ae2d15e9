/*
 * Checks the UTF-8 helpers at the edges of the encoding: validation, decoding of a stream that
 * arrives in pieces, the test for blank text and cutting by characters.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavrine {
namespace {

TEST(Utf8, WellFormedOrNot) {
  // Besides cut-off sequences, the refused ones are an overlong form (C0 AF), a surrogate (ED A0
  // 80 is U+D800) and a value past the last code point (F4 90 80 80 is U+110000).
  const std::pair<std::string, bool> utf8[] = {
      {"plain", true},         {"é日😀", true},          {"\xC3", false},
      {"\xC0\xAF", false},     {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
      {"\xE2\x82", false},     {"\x80", false},
  };
  for (const auto& [s, ok] : utf8) EXPECT_EQ(is_utf8(s), ok) << s;
}

TEST(Utf8StreamDecoderTest, DecodesAcrossPiecesWithOneReplacementPerMaximalSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string out;
  };
  // A cut-off but valid beginning gives one replacement: E2 82 before "A" is a single R. Bytes
  // that cannot begin a valid sequence together count singly: 90 may not follow F4, so F4 90 80 80
  // gives four.
  const Case cases[] = {
      {"ascii", {"abc"}, "abc"},
      {"split two-byte", {"\xC3", "\xA9"}, "\xC3\xA9"},
      {"split three-byte at every byte", {"\xE2", "\x82", "\xAC"}, "\xE2\x82\xAC"},
      {"lone continuation", {"\x80"}, R},
      {"overlong lead C0 and C1", {"\xC0\xAF\xC1"}, R + R + R},
      {"E0 with a too-low second byte", {"\xE0\x80\x80"}, R + R + R},
      {"surrogate ED A0 80", {"\xED\xA0\x80"}, R + R + R},
      {"F4 past U+10FFFF", {"\xF4\x90\x80\x80"}, R + R + R + R},
      {"F5 and FF", {"\xF5\xFF"}, R + R},
      {"truncated three-byte then ascii", {"\xE2\x82", "A"}, R + "A"},
      {"truncated four-byte then a new lead", {"\xF0\x9F\x98\xC3\xA9"}, R + "\xC3\xA9"},
      {"incomplete at the end", {"x\xF0\x9F"}, "x" + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Utf8StreamDecoder d;
    std::string out;
    for (const auto& p : c.pieces) out += d.feed(p);
    // finish() settles what feed() held back: in the last case F0 9F still waits for more bytes
    // and becomes one R.
    out += d.finish();
    EXPECT_EQ(out, c.out);
  }
}

TEST(BlankTest, OnlyUnicodeWhiteSpaceIsBlank) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n\r\v\f"));
  EXPECT_TRUE(is_blank("\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\xC2\x85"));  // NBSP, ideographic, LS, NEL
  EXPECT_FALSE(is_blank(" . "));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // a zero-width space is no white space
  // U+061F, the Arabic question mark: a visible character outside ASCII.
  EXPECT_FALSE(is_blank("\xD8\x9F"));
}

TEST(FirstScalarsTest, CutsByCharactersNotBytes) {
  EXPECT_EQ(first_scalars("abc", 2), "ab");
  EXPECT_EQ(first_scalars("abc", 3), "abc");
  EXPECT_EQ(first_scalars("abc", 60), "abc");
  // Three characters of 2, 3 and 4 bytes: the cut falls after byte 9 and drops the "z".
  EXPECT_EQ(first_scalars("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 3),
            "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(first_scalars("", 5), "");
}

}  // namespace
}  // namespace tavrine
