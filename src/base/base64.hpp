#pragma once
// Base64, the standard alphabet with padding (libsodium's codec).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavrine {

std::string encode_base64(std::span<const uint8_t> bytes);
std::string encode_base64(std::string_view bytes);

// The bytes, or "not base64" for anything outside the alphabet, a wrong
// padding or a trailing byte.
Result<std::string> decode_base64(std::string_view text);

}  // namespace tavrine
