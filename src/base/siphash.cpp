/*
 * Computes SipHash with a chosen number of rounds. Both widths share absorb, which mixes in the
 * key and the message; they differ in the constants and in how many words they draw from the final
 * state.
 */
#include "base/siphash.hpp"

#include <bit>

namespace tavrine {
namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
  uint64_t fold() const { return v0 ^ v1 ^ v2 ^ v3; }
};

// Reads from the highest byte down, so the result is little-endian on every host: bytes 01 02 and
// six zeros give 0x0201.
uint64_t load_le64(const uint8_t* p) {
  uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
  return word;
}

// Absorbs the message and the length byte; leaves the state ready for finalisation.
SipState absorb(SipRounds r, uint64_t k0, uint64_t k1, std::span<const uint8_t> message,
                bool wide) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;

  // Rounds down to whole blocks: 20 bytes give 16 here and leave 4 for the last word.
  const size_t full = message.size() & ~size_t{7};
  for (size_t i = 0; i < full; i += 8) {
    const uint64_t m = load_le64(message.data() + i);
    s.v3 ^= m;
    s.rounds(r.compression);
    s.v0 ^= m;
  }
  // The length modulo 256 takes the top byte. The tail has at most seven bytes and so never
  // reaches it; an empty message still absorbs this word.
  uint64_t last = static_cast<uint64_t>(message.size() & 0xff) << 56;
  for (size_t i = full; i < message.size(); ++i) {
    last |= static_cast<uint64_t>(message[i]) << (8 * (i - full));
  }
  s.v3 ^= last;
  s.rounds(r.compression);
  s.v0 ^= last;
  return s;
}

}  // namespace

uint64_t siphash64(SipRounds rounds, uint64_t k0, uint64_t k1, std::span<const uint8_t> message) {
  SipState s = absorb(rounds, k0, k1, message, false);
  s.v2 ^= 0xff;
  s.rounds(rounds.finalization);
  return s.fold();
}

SipHash128 siphash128(SipRounds rounds, uint64_t k0, uint64_t k1,
                      std::span<const uint8_t> message) {
  SipState s = absorb(rounds, k0, k1, message, true);
  SipHash128 out;
  // These constants differ from the 64-bit form's, so the short hash is not a prefix of the long
  // one.
  s.v2 ^= 0xee;
  s.rounds(rounds.finalization);
  out.h1 = s.fold();
  s.v1 ^= 0xdd;
  // The second word continues from the state that gave h1, so the two must be drawn in this order.
  s.rounds(rounds.finalization);
  out.h2 = s.fold();
  return out;
}

}  // namespace tavrine
