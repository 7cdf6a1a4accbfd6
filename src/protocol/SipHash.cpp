/*
 * Computes keyed hashes of short messages, one form with a 64-bit result built on pairs of 32-bit
 * halves, the other with a 32-bit result built on plain 32-bit words. Both take the same path: the
 * key sets up four state words, every message word goes into v3 before its rounds and into v0
 * after them, a last word brings the leftover bytes and the length, and finishing rounds come
 * before the state is folded by xor. The state lives in the call itself, so nothing carries over
 * from one hash to the next.
 */
#include "protocol/SipHash.h"

#include <cstring>

namespace {

#define KORVANE_ALWAYS_INLINE inline __attribute__((always_inline))

// A 64-bit word as the two 32-bit halves that a 32-bit machine holds it
// in: the rounds then cost what their 32-bit operations cost, without
// spilling through 64-bit helpers.
struct Word64 {
  uint32_t low, high;
};

KORVANE_ALWAYS_INLINE void AddTo(Word64& word, const Word64& other) {
  const uint32_t low = word.low + other.low;
  // An unsigned sum that wrapped is smaller than either addend: 0xFFFFFFFF + 2 gives 1, so 1 is
  // carried into high. The comparison needs the old word.low, which is why the new one is stored
  // last.
  word.high += other.high + (low < word.low ? 1u : 0u);
  word.low = low;
}

KORVANE_ALWAYS_INLINE void XorInto(Word64& word, const Word64& other) {
  word.low ^= other.low;
  word.high ^= other.high;
}

// Rotations by fewer than 32 bits; by 32, the halves swap.
KORVANE_ALWAYS_INLINE Word64 RotateLeft(const Word64& word, int bits) {
  // bits must be 1 to 31, since at 0 the right shifts would be by 32, which is undefined. With low
  // 0x80000000, high 0 and bits 13, the top bit of low crosses over and high becomes 0x1000.
  return Word64{(word.low << bits) | (word.high >> (32 - bits)), (word.high << bits) | (word.low >> (32 - bits))};
}

KORVANE_ALWAYS_INLINE Word64 SwapHalves(const Word64& word) { return Word64{word.high, word.low}; }

// Whole words are read as the machine holds them: every build of the
// module runs little-endian.
KORVANE_ALWAYS_INLINE Word64 ReadWord64(const uint8_t* bytes) {
  Word64 word;
  std::memcpy(&word.low, bytes, 4);
  std::memcpy(&word.high, bytes + 4, 4);
  return word;
}

// The last count (0 to 7) bytes of a message.
Word64 ReadTail64(const uint8_t* bytes, uint32_t count) {
  // The zeros stay in the bytes past count; as count is at most 7, the top byte is free for the
  // length.
  uint8_t tail[8] = {};
  std::memcpy(tail, bytes, count);
  return ReadWord64(tail);
}

struct SipState {
  Word64 v0, v1, v2, v3;
};

// The v0/v1 steps and the v2/v3 steps do not touch each other until v3 is added to v0; from there
// on each half needs the other's results, so the order matters.
KORVANE_ALWAYS_INLINE void SipRound(SipState& s) {
  AddTo(s.v0, s.v1);
  s.v1 = RotateLeft(s.v1, 13);
  XorInto(s.v1, s.v0);
  s.v0 = SwapHalves(s.v0);
  AddTo(s.v2, s.v3);
  s.v3 = RotateLeft(s.v3, 16);
  XorInto(s.v3, s.v2);
  AddTo(s.v0, s.v3);
  s.v3 = RotateLeft(s.v3, 21);
  XorInto(s.v3, s.v0);
  AddTo(s.v2, s.v1);
  s.v1 = RotateLeft(s.v1, 17);
  XorInto(s.v1, s.v2);
  s.v2 = SwapHalves(s.v2);
}

// Two rounds a message word.
void CompressWord(SipState& s, const Word64& word) {
  XorInto(s.v3, word);
  SipRound(s);
  SipRound(s);
  XorInto(s.v0, word);
}

Word64 Keyed(const Word64& key, uint32_t low, uint32_t high) { return Word64{key.low ^ low, key.high ^ high}; }

}  // namespace

uint64_t SipHash24(const uint8_t (&key)[kSipHashKeySize], const uint8_t* message, uint32_t size) {
  const Word64 k0 = ReadWord64(key);
  const Word64 k1 = ReadWord64(key + 8);
  // k0 and k1 each serve twice, and the differing constants keep the state words made from one key
  // half apart. Constants are passed low half first.
  SipState s{Keyed(k0, 0x70736575u, 0x736F6D65u), Keyed(k1, 0x6E646F6Du, 0x646F7261u),
             Keyed(k0, 0x6E657261u, 0x6C796765u), Keyed(k1, 0x79746573u, 0x74656462u)};
  // Rounds down to a multiple of 8: a size of 11 gives 8 here and leaves 3 bytes for the tail.
  const uint32_t whole = size & ~7u;
  for (uint32_t at = 0; at < whole; at += 8) CompressWord(s, ReadWord64(message + at));
  // The last word: the bytes left over, and the message's length in its top byte.
  Word64 last = ReadTail64(message + whole, size - whole);
  // Only the length modulo 256 fits. A size that is a multiple of 8 still gets this last word,
  // with nothing but the length in it.
  last.high |= (size & 0xFF) << 24;
  CompressWord(s, last);
  // Four rounds to finish.
  s.v2.low ^= 0xFF;
  for (int i = 0; i < 4; ++i) SipRound(s);
  const uint32_t low = s.v0.low ^ s.v1.low ^ s.v2.low ^ s.v3.low;
  const uint32_t high = s.v0.high ^ s.v1.high ^ s.v2.high ^ s.v3.high;
  // The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
  return static_cast<uint64_t>(high) << 32 | low;
}

namespace {

struct HalfSipState {
  uint32_t v0, v1, v2, v3;
};

KORVANE_ALWAYS_INLINE uint32_t RotateLeft32(uint32_t value, int bits) {
  return (value << bits) | (value >> (32 - bits));
}

KORVANE_ALWAYS_INLINE uint32_t ReadWord32(const uint8_t* bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, 4);
  return word;
}

KORVANE_ALWAYS_INLINE void HalfSipRound(HalfSipState& s) {
  s.v0 += s.v1;
  s.v1 = RotateLeft32(s.v1, 5);
  s.v1 ^= s.v0;
  s.v0 = RotateLeft32(s.v0, 16);
  s.v2 += s.v3;
  s.v3 = RotateLeft32(s.v3, 8);
  s.v3 ^= s.v2;
  s.v0 += s.v3;
  s.v3 = RotateLeft32(s.v3, 7);
  s.v3 ^= s.v0;
  s.v2 += s.v1;
  s.v1 = RotateLeft32(s.v1, 13);
  s.v1 ^= s.v2;
  s.v2 = RotateLeft32(s.v2, 16);
}

// The round count is a template parameter, so each variant's loop has a bound known at compile
// time.
template <int kCompressionRounds>
KORVANE_ALWAYS_INLINE void CompressHalfWord(HalfSipState& s, uint32_t word) {
  s.v3 ^= word;
  for (int i = 0; i < kCompressionRounds; ++i) HalfSipRound(s);
  s.v0 ^= word;
}

template <int kCompressionRounds, int kFinalRounds>
uint32_t HalfSipHashOf(const uint8_t (&key)[kHalfSipHashKeySize], const uint8_t* message, uint32_t size) {
  const uint32_t k0 = ReadWord32(key);
  const uint32_t k1 = ReadWord32(key + 4);
  HalfSipState s{k0, k1, k0 ^ 0x6C796765u, k1 ^ 0x74656462u};
  const uint32_t whole = size & ~3u;
  for (uint32_t at = 0; at < whole; at += 4) CompressHalfWord<kCompressionRounds>(s, ReadWord32(message + at));
  uint8_t tail[4] = {};
  std::memcpy(tail, message + whole, size - whole);
  // A size of 6 leaves two bytes in the tail, and 0x06000000 is or-ed above them; the tail holds
  // at most 3 bytes, so the two never overlap.
  CompressHalfWord<kCompressionRounds>(s, ReadWord32(tail) | (size & 0xFF) << 24);
  s.v2 ^= 0xFF;
  for (int i = 0; i < kFinalRounds; ++i) HalfSipRound(s);
  return s.v1 ^ s.v3;
}

// A message of exactly one word: no tail to gather.
template <int kCompressionRounds, int kFinalRounds>
KORVANE_ALWAYS_INLINE uint32_t HalfSipHashOfWord(const uint8_t (&key)[kHalfSipHashKeySize], uint32_t word) {
  const uint32_t k0 = ReadWord32(key);
  const uint32_t k1 = ReadWord32(key + 4);
  HalfSipState s{k0, k1, k0 ^ 0x6C796765u, k1 ^ 0x74656462u};
  CompressHalfWord<kCompressionRounds>(s, word);
  // The closing word that HalfSipHashOf would build for size 4: an empty tail under the length.
  // Both ways must stay in step to give the same hash for the same four bytes.
  CompressHalfWord<kCompressionRounds>(s, 4u << 24);
  s.v2 ^= 0xFF;
  for (int i = 0; i < kFinalRounds; ++i) HalfSipRound(s);
  return s.v1 ^ s.v3;
}

}  // namespace

uint32_t HalfSipHash13OfWord(const uint8_t (&key)[kHalfSipHashKeySize], uint32_t word) {
  return HalfSipHashOfWord<1, 3>(key, word);
}

uint32_t HalfSipHash13(const uint8_t (&key)[kHalfSipHashKeySize], const uint8_t* message, uint32_t size) {
  return HalfSipHashOf<1, 3>(key, message, size);
}

uint32_t HalfSipHash24(const uint8_t (&key)[kHalfSipHashKeySize], const uint8_t* message, uint32_t size) {
  return HalfSipHashOf<2, 4>(key, message, size);
}
