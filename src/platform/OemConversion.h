// The module's conversion of UTF-16 text to the machine's OEM code page:
// byte for byte what PlatformWideToOem gives, with the common cases taken
// without a platform call. A text whose units are all below 0x80 is copied
// unit by unit (their bytes are the units' low halves in every OEM code
// page). On a single-byte code page, a table built at the first attach from
// the platform's own conversion gives every other unit's byte. A unit that
// the table does not hold (a surrogate, any unit on a double-byte code page,
// every unit before the attach) sends the whole text to the platform.
// Where the processor has SSE2, the roster's names are looked at 16 units
// at once (ConvertNameToFieldSse2).
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/Platform.h"

// The loops over a name's 15 units are unrolled where the build optimises
// for speed; the DLL is built for size, and keeps them loops.
#if defined(__OPTIMIZE_SIZE__)
#define KORVANE_UNROLL_NAME
#else
#define KORVANE_UNROLL_NAME _Pragma("GCC unroll 15")
#endif

// The one byte that each code unit converts to on its own; 0 for unit 0 and
// for a unit that does not convert alone to one byte. All 0 until
// PrepareOemConversion has filled it, and then never written again.
extern uint8_t OemByteOfUnit[kCodeUnitCount];

// Fills OemByteOfUnit from the platform, once; on a double-byte code page it
// stays 0. Called at the first attach, before the hook is installed, so that
// every host thread that reaches the module sees the table whole.
void PrepareOemConversion();

// Set by PrepareOemConversion when the processor has SSE2, and then never
// written again: the roster walk then converts with ConvertNameToFieldSse2.
extern bool NamesBySse2;

// The rest of ConvertNameToField once a unit of 0x80 or more was met, inline
// as well.
// The table gives every unit's byte, those below 0x80 too (their own), so
// the name is taken from its first unit again, each place written whatever
// the ASCII loop left there. A name of more than 15 units is cut there, as
// every unit before the cut took one byte. A unit that the table does not
// hold leaves the whole name to the platform.
inline bool ConvertNameFrom(const uint16_t* name, char (&field)[16]) {
  constexpr uint32_t kRoom = sizeof field - 1;
  uint32_t at = 0;
KORVANE_UNROLL_NAME
  for (; at < kRoom; ++at) {
    const uint8_t byte = OemByteOfUnit[name[at]];
    field[at] = static_cast<char>(byte);
    if (byte == 0) break;
  }
  if (at == kRoom) return name[kRoom] == 0;
  if (name[at] == 0) return true;
  std::memset(field, 0, sizeof field);
  return PlatformWideToOem(name, field, sizeof field);
}

// A name into a field of 16 bytes: its conversion as
// PlatformWideToOem(name, field, 16) gives it into a field of zeros, so the
// field ends in zeros after the NUL. False when the name did not fit whole
// (it is then cut after 15 bytes of whole characters). Inline, as it runs
// once a player in every roster walk; the units are read up to the NUL and
// no further.
inline bool ConvertNameToField(const uint16_t* name, char (&field)[16]) {
  std::memset(field, 0, sizeof field);
  if (name == nullptr) return PlatformWideToOem(name, field, sizeof field);
  uint32_t at = 0;
  uint32_t unit = 0;
KORVANE_UNROLL_NAME
  for (; at < sizeof field - 1; ++at) {
    // The byte goes in first; at the NUL it is the NUL, and a unit of 0x80
    // or more has its byte written over below.
    unit = name[at];
    field[at] = static_cast<char>(unit);
    if (unit - 1u >= 0x7Fu) break;
  }
  if (at == sizeof field - 1) return name[at] == 0;  // more than 15 units: cut
  if (unit == 0) return true;
  return ConvertNameFrom(name, field);
}

// The bytes that ConvertNameToFieldSse2 keeps of the 16 it packed: the 16
// from kKeptBeforeNul + 16 - n are 0xFF at the n places before a NUL at n
// and 0 from it on.
inline constexpr uint8_t kKeptBeforeNul[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// ConvertNameToField for a name whose storage holds at least 16 units, as
// a host player's does (the host's names are at most 15 characters): the
// same field and result for every name, with its first 16 units read in
// two loads, past the NUL too. Packed with unsigned saturation, a unit
// below 0x80 is its own byte, a unit from 0x80 to 0x7FFF a byte of 0x80 or
// more, and a unit of 0x8000 or more (negative as a signed word) 0. The
// first place whose byte is 0 or 0x80 or more, the end (15 when the first
// 15 are all neither), ends the units' own bytes, which go into the field
// with zeros from the end on. A NUL at the end ends the name there; at 15
// anything else is a name cut at 15 bytes; before 15 a unit of 0x80 or
// more goes on in ConvertNameFrom, with the field as the ASCII loop would
// have left it. Only for a processor with SSE2 (NamesBySse2).
// The two loads never reach a page that the name's first unit is not on:
// a name that starts within 32 bytes of a page's end is converted unit by
// unit, so that whatever the host keeps after a short name, or does not
// keep, the walk cannot fault on it.
inline constexpr uintptr_t kPageSize = 4096;

// The table's bytes of the units of name from First on, one a word, at the
// words Places (the others 0): a load, a table load and an insert a unit,
// in the build for size as well, with nothing stored on the way.
template <int First, int... Places>
__attribute__((target("sse2"), always_inline)) inline __m128i TableWordsOf(const uint16_t* name,
                                                                          std::integer_sequence<int, Places...>) {
  __m128i words = _mm_setzero_si128();
  ((words = _mm_insert_epi16(words, OemByteOfUnit[name[First + Places]], Places)), ...);
  return words;
}

// ConvertNameFrom for ConvertNameToFieldSse2, whose name's first 16 units
// may all be read: each of the first 15 units through the table, with no
// test between them, and then the first place whose byte is 0, found in one
// compare, is where ConvertNameFrom's loop would have stopped: at the NUL
// the name ends there, with zeros after it; at 15 (none of the 15 is 0) the
// name fits when its 16th unit is its NUL and is cut otherwise; anywhere
// else it is a unit that the table does not hold, which leaves the whole
// name to the platform. The bytes of units past the NUL are not kept.
__attribute__((target("sse2"))) inline bool ConvertNameFromSse2(const uint16_t* name, char (&field)[16]) {
  constexpr uint32_t kRoom = sizeof field - 1;
  const __m128i bytes = _mm_packus_epi16(TableWordsOf<0>(name, std::make_integer_sequence<int, 8>{}),
                                         TableWordsOf<8>(name, std::make_integer_sequence<int, kRoom - 8>{}));
  const auto zeros = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
  const auto end = static_cast<uint32_t>(__builtin_ctz(zeros));  // the 16th byte is 0
  const __m128i kept = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeptBeforeNul + 16 - end));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(field), _mm_and_si128(bytes, kept));
  if (end == kRoom) return name[kRoom] == 0;
  if (name[end] == 0) return true;
  std::memset(field, 0, sizeof field);
  return PlatformWideToOem(name, field, sizeof field);
}

__attribute__((target("sse2"))) inline bool ConvertNameToFieldSse2(const uint16_t* name, char (&field)[16]) {
  if ((reinterpret_cast<uintptr_t>(name) & (kPageSize - 1)) > kPageSize - 32) return ConvertNameToField(name, field);
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name + 8));
  const __m128i bytes = _mm_packus_epi16(low, high);
  // A signed saturating 1 less leaves negative exactly the bytes of 0 and
  // of 0x80 or more.
  const auto stops = static_cast<uint32_t>(_mm_movemask_epi8(_mm_subs_epi8(bytes, _mm_set1_epi8(1))));
  const auto end = static_cast<uint32_t>(__builtin_ctz(stops | 0x8000u));
  const __m128i kept = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeptBeforeNul + 16 - end));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(field), _mm_and_si128(bytes, kept));
  if (name[end] == 0) return true;
  if (end == sizeof field - 1) return false;  // more than 15 units: cut
  return ConvertNameFromSse2(name, field);
}
