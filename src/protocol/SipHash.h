// SipHash-2-4 (Aumasson and Bernstein): a keyed 64-bit hash of a short
// message, with a 128-bit key, the key as 16 bytes and the message read
// little-endian, as the algorithm is published.
#pragma once

#include <cstdint>

inline constexpr uint32_t kSipHashKeySize = 16;

uint64_t SipHash24(const uint8_t (&key)[kSipHashKeySize], const uint8_t* message, uint32_t size);
