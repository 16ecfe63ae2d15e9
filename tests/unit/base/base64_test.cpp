/*
 * Checks both directions of the base64 code against fixed pairs, a large buffer and malformed
 * input that the decoder must refuse.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrine {
namespace {

TEST(Base64, IsStandardAndPadded) {
  // "f" is 01100110: the six-bit groups 011001 and 100000 give "Zg", and two "=" fill the group.
  // The last pair reaches values 62 and 63, where the standard alphabet has "+" and "/".
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(encode_base64(bytes), c.out);
  }
  // 90 s at 16 kHz: a 2,880,044-byte WAV gives 3,840,060 characters, no line breaks.
  const auto b64 = encode_base64(std::vector<uint8_t>(2'880'044, 0x5a));
  // 2,880,044 = 3 * 960,014 + 2, so 960,015 groups of four characters.
  EXPECT_EQ(b64.size(), 3'840'060u);
  EXPECT_EQ(b64.find('\n'), std::string::npos);
}

TEST(Base64, DecodesOnlyTheAlphabetWithItsPadding) {
  // Missing or surplus padding, a line break and the URL-safe "-" are all refused. Byte 0xE1
  // checks input above 127; masked to seven bits it would pass as "a".
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},         {"Zg==", "f"},          {"Zm8=", "fo"},  {"Zm9v", "foo"},
      {"+/+/", "\xfb\xff\xbf"}, {"Zg", std::nullopt}, {"Zg=", std::nullopt},
      {"Zm9v\n", std::nullopt}, {"Zm9v=", std::nullopt}, {"Z\xE1==", std::nullopt},
      {"Zm-v", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = decode_base64(c.in);
    if (c.out) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), "not base64");
    }
  }
}

}  // namespace
}  // namespace tavrine
