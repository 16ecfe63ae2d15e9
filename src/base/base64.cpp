/*
 * Wraps libsodium's base64 codec in strings and Result, with stricter input checks on decoding.
 */
#include "base/base64.hpp"

#include <sodium.h>

namespace tavrine {

std::string encode_base64(std::span<const uint8_t> bytes) {
  // The length counts the terminating NUL: 3 bytes give 5, cut to 4 characters below.
  const size_t len = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // the terminating NUL
  return out;
}

std::string encode_base64(std::string_view bytes) {
  return encode_base64(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> decode_base64(std::string_view text) {
  // libsodium reads some bytes outside the alphabet (0xE1, for one) as digits.
  if (text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
      std::string_view::npos) {
    return make_error("not base64");
  }
  // Room for any valid input: 8 characters give 9 bytes of space for at most 6 decoded.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports where it stopped instead of failing on leftover text,
  // so the end has to be compared too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return make_error("not base64");
  }
  out.resize(len);
  return out;
}

}  // namespace tavrine
