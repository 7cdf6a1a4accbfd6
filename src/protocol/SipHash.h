// SipHash-2-4 (Aumasson and Bernstein): a keyed 64-bit hash of a short
// message, with a 128-bit key, the key as 16 bytes and the message read
// little-endian, as the algorithm is published.
#pragma once

#include <cstdint>

inline constexpr uint32_t kSipHashKeySize = 16;

uint64_t SipHash24(const uint8_t (&key)[kSipHashKeySize], const uint8_t* message, uint32_t size);

// HalfSipHash (the same authors' 32-bit variant), with a 64-bit key and a
// 32-bit result, for 32-bit machines: c rounds a word and d to finish
// (HalfSipHash-c-d). HalfSipHash-1-3 picks the sets of hash tables that strangers fill, as
// operating systems use it for that; the 2-4 rounds are the published
// vectors' form.
inline constexpr uint32_t kHalfSipHashKeySize = 8;

uint32_t HalfSipHash13(const uint8_t (&key)[kHalfSipHashKeySize], const uint8_t* message, uint32_t size);
uint32_t HalfSipHash24(const uint8_t (&key)[kHalfSipHashKeySize], const uint8_t* message, uint32_t size);

// HalfSipHash-1-3 of the 4-byte message whose little-endian word is word.
uint32_t HalfSipHash13OfWord(const uint8_t (&key)[kHalfSipHashKeySize], uint32_t word);
