// The options file "korvane.cfg": the five option bits and the six hotkeys.
#pragma once

#include <cstdint>

namespace HotkeySlot {
inline constexpr int Panel1 = 0;
inline constexpr int Panel5 = 4;
inline constexpr int TrapKey = 5;
inline constexpr int Count = 6;
}  // namespace HotkeySlot

// Scan codes of PANEL1..PANEL5 and TRAPKEY; NoKeyCode for no key.
extern uint8_t HotkeyTable[HotkeySlot::Count];

inline constexpr const char* kOptionsFileName = "korvane.cfg";
inline constexpr uint32_t kOptionValueCapacity = 15;  // 14 characters and the NUL

enum class OptionValueRead { Absent, Read, TooLong };

// Copies the value that follows the first occurrence of key in text (past
// any blanks and "=") up to the line end into value, at most capacity - 1
// characters. Writes no terminator: the caller's zero-filled buffer has it.
// TooLong when the value did not fit.
OptionValueRead ReadOptionValue(const char* text, const char* key, char* value, uint32_t capacity);

// Reads "korvane.cfg" from the current directory into the option bits and
// the hotkeys. False when the file cannot be opened, is not a regular file
// (nothing else is read, or waited on), or is empty.
bool LoadOptions();

// Writes the option bits and hotkeys to "korvane.cfg" through a temporary
// file that replaces it in one step. False, with the old file untouched,
// when anything fails, and when either name is taken by anything but a
// regular file.
bool SaveOptions();
