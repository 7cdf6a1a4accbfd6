// The fixed dictionary between hotkey scan codes (DirectInput keyboard codes)
// and the key names written in the options file.
#pragma once

#include <cstdint>

inline constexpr uint8_t NoKeyCode = 0xFF;
inline constexpr int kKeyNameCount = 86;

struct KeyNameEntry {
  uint8_t code;
  char name[12];
};
static_assert(sizeof(KeyNameEntry) == 13);

extern const KeyNameEntry KeyNameTable[kKeyNameCount];

// Scan code of the key with exactly this name (case-sensitive, nothing
// trimmed); NoKeyCode for a null name or no match.
uint8_t KeyNameToCode(const char* name);

// Name of the key with this code, or null when the table has none.
const char* KeyCodeToName(uint8_t code);
