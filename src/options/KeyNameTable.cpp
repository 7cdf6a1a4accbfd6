/*
 * Translates between scan codes and key names by a linear search of one constant table, so loading
 * and saving the options file share the same pairs.
 */
#include "options/KeyNameTable.h"

#include <cstring>

// Each code and each name occurs once, so a name from KeyCodeToName leads back to the same code. A
// name has room for 11 characters and its NUL, which "right shift" fills exactly. The spellings
// are part of the file format: after a change to one, files holding the old spelling load that
// hotkey as NoKeyCode.
const KeyNameEntry KeyNameTable[kKeyNameCount] = {
    {0xB7, "print scren"}, {0xD2, "insert"},      {0xD3, "delete"},      {0xC7, "home"},
    {0xCF, "end"},         {0xC5, "pause break"}, {0x29, "~"},           {0x02, "1"},
    {0x03, "2"},           {0x04, "3"},           {0x05, "4"},           {0x06, "5"},
    {0x07, "6"},           {0x08, "7"},           {0x09, "8"},           {0x0A, "9"},
    {0x0B, "0"},           {0x0C, "-"},           {0x0D, "="},           {0x0E, "backspace"},
    {0xB5, "num /"},       {0x37, "num *"},       {0x4A, "num -"},       {0x47, "num 7"},
    {0x48, "num 8"},       {0x49, "num 9"},       {0x4B, "num 4"},       {0x4C, "num 5"},
    {0x4D, "num 6"},       {0x4F, "num 1"},       {0x50, "num 2"},       {0x51, "num 3"},
    {0x4E, "num +"},       {0x52, "num 0"},       {0x53, "del"},         {0x9C, "enter2"},
    {0x0F, "tab"},         {0x10, "q"},           {0x11, "w"},           {0x12, "e"},
    {0x13, "r"},           {0x14, "t"},           {0x15, "y"},           {0x16, "u"},
    {0x17, "i"},           {0x18, "o"},           {0x19, "p"},           {0x1A, "["},
    {0x1B, "]"},           {0x1C, "enter"},       {0x1E, "a"},           {0x1F, "s"},
    {0x20, "d"},           {0x21, "f"},           {0x22, "g"},           {0x23, "h"},
    {0x24, "j"},           {0x25, "k"},           {0x26, "l"},           {0x27, ";"},
    {0x28, "'"},           {0x2B, "\\"},          {0x2A, "left shift"},  {0x56, "|"},
    {0x2C, "z"},           {0x2D, "x"},           {0x2E, "c"},           {0x2F, "v"},
    {0x30, "b"},           {0x31, "n"},           {0x32, "m"},           {0x33, ","},
    {0x34, "."},           {0x35, "/"},           {0x36, "right shift"}, {0x1D, "left ctrl"},
    {0x38, "left alt"},    {0x39, "spacebar"},    {0xB8, "right alt"},   {0xC9, "page up"},
    {0xD1, "page down"},   {0x9D, "right ctrl"},  {0xC8, "up"},          {0xCB, "left"},
    {0xD0, "down"},        {0xCD, "right"},
};

uint8_t KeyNameToCode(const char* name) {
  if (name == nullptr) return NoKeyCode;
  for (const KeyNameEntry& entry : KeyNameTable) {
    // The whole name must match, because "del" and "delete", like "enter" and "enter2", are
    // different keys that share a beginning.
    if (std::strcmp(entry.name, name) == 0) return entry.code;
  }
  return NoKeyCode;
}

// No entry has the code 0xFF, so NoKeyCode gives null here, and callers must test the result
// before using it as text.
const char* KeyCodeToName(uint8_t code) {
  for (const KeyNameEntry& entry : KeyNameTable) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}
