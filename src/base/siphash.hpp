#pragma once
// SipHash-c-d with 64- and 128-bit output. The asset table hashes its paths
// with SipHash-1-3/128, both in asset-gen and at run time.
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrine {

struct SipRounds {
  int compression;   // rounds per 8-byte block
  int finalization;  // rounds per output word
};
inline constexpr SipRounds kSip13{1, 3};
inline constexpr SipRounds kSip24{2, 4};

// The two output words; h1 is the first eight bytes of the digest.
struct SipHash128 {
  uint64_t h1 = 0;
  uint64_t h2 = 0;
  bool operator==(const SipHash128&) const = default;
};

uint64_t siphash64(SipRounds rounds, uint64_t k0, uint64_t k1, std::span<const uint8_t> message);
SipHash128 siphash128(SipRounds rounds, uint64_t k0, uint64_t k1, std::span<const uint8_t> message);

inline SipHash128 siphash128(SipRounds rounds, uint64_t k0, uint64_t k1, std::string_view text) {
  return siphash128(rounds, k0, k1,
                    std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace tavrine
