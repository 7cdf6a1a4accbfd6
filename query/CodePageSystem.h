// The system's own conversion of a code page, from which korvane-query
// builds its table of a server's names: iconv on Linux, the code page
// functions of Windows there. Only what the table needs: one character or
// pair of bytes at a time, and a name to send.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

// What a byte is in the table: its character, the first byte of a pair,
// or no character at all.
inline constexpr char32_t kLeadByte = 0xFFFFFFFE;
inline constexpr char32_t kNoCharacter = 0xFFFFFFFF;

// single: the character of each byte, or kLeadByte, or kNoCharacter.
// pairs: left empty for a code page of single bytes; else 65,536 entries,
// lead << 8 | trail, each the pair's character or kNoCharacter. False,
// with why in error, when the system has no conversion for the number.
bool SystemCodePageTable(int number, std::array<char32_t, 256>* single, std::vector<char32_t>* pairs,
                         std::string* error);

// utf8 in the code page, exactly: nothing when a character has no bytes of
// its own there (no best fit, no default character).
std::optional<std::string> SystemEncode(int number, const std::string& utf8);
