#include "protocol/SipHash.h"

namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;
};

inline uint64_t RotateLeft(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

uint64_t ReadLittleEndian64(const uint8_t* bytes, uint32_t count) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < count; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

void SipRound(SipState& s) {
  s.v0 += s.v1;
  s.v1 = RotateLeft(s.v1, 13);
  s.v1 ^= s.v0;
  s.v0 = RotateLeft(s.v0, 32);
  s.v2 += s.v3;
  s.v3 = RotateLeft(s.v3, 16);
  s.v3 ^= s.v2;
  s.v0 += s.v3;
  s.v3 = RotateLeft(s.v3, 21);
  s.v3 ^= s.v0;
  s.v2 += s.v1;
  s.v1 = RotateLeft(s.v1, 17);
  s.v1 ^= s.v2;
  s.v2 = RotateLeft(s.v2, 32);
}

// Two rounds a message word.
void CompressWord(SipState& s, uint64_t word) {
  s.v3 ^= word;
  SipRound(s);
  SipRound(s);
  s.v0 ^= word;
}

}  // namespace

uint64_t SipHash24(const uint8_t (&key)[kSipHashKeySize], const uint8_t* message, uint32_t size) {
  const uint64_t k0 = ReadLittleEndian64(key, 8);
  const uint64_t k1 = ReadLittleEndian64(key + 8, 8);
  SipState s{k0 ^ 0x736F6D6570736575ull, k1 ^ 0x646F72616E646F6Dull, k0 ^ 0x6C7967656E657261ull,
             k1 ^ 0x7465646279746573ull};
  const uint32_t whole = size & ~7u;
  for (uint32_t at = 0; at < whole; at += 8) CompressWord(s, ReadLittleEndian64(message + at, 8));
  // The last word: the bytes left over, and the message's length in its top byte.
  CompressWord(s, ReadLittleEndian64(message + whole, size - whole) | static_cast<uint64_t>(size & 0xFF) << 56);
  // Four rounds to finish.
  s.v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) SipRound(s);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
