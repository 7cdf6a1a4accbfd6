/*
 * These tests pin the key name table byte for byte and check the two lookups built on it,
 * KeyNameToCode and KeyCodeToName. A second, hand-written copy of the table serves as the
 * reference for the order, codes, names and raw memory layout of the real one. The remaining tests
 * use the real table's own entries or literal cases: each name must occur once, fit its field and
 * lead back to its code. A failed lookup shows as NoKeyCode in one direction and as a null pointer
 * in the other.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "options/KeyNameTable.h"

namespace {

struct Key {
  uint8_t code;
  const char* name;
};

// The keys a hotkey can be bound to, in table order.
const Key kExpectedKeys[] = {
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
    {0x28, "\x27"},        {0x2B, "\x5C"},        {0x2A, "left shift"},  {0x56, "\x7C"},
    {0x2C, "z"},           {0x2D, "x"},           {0x2E, "c"},           {0x2F, "v"},
    {0x30, "b"},           {0x31, "n"},           {0x32, "m"},           {0x33, ","},
    {0x34, "."},           {0x35, "/"},           {0x36, "right shift"}, {0x1D, "left ctrl"},
    {0x38, "left alt"},    {0x39, "spacebar"},    {0xB8, "right alt"},   {0xC9, "page up"},
    {0xD1, "page down"},   {0x9D, "right ctrl"},  {0xC8, "up"},          {0xCB, "left"},
    {0xD0, "down"},        {0xCD, "right"},
};
// Several loops below index kExpectedKeys up to kKeyNameCount, so a differing length has to stop
// the build instead of letting them run past the end.
static_assert(sizeof kExpectedKeys / sizeof kExpectedKeys[0] == kKeyNameCount);

TEST(KeyNameTable, HoldsExactlyTheBindableKeysInOrder) {
  for (int i = 0; i < kKeyNameCount; ++i) {
    EXPECT_EQ(KeyNameTable[i].code, kExpectedKeys[i].code) << "entry " << i;
    EXPECT_STREQ(KeyNameTable[i].name, kExpectedKeys[i].name) << "entry " << i;
  }
}

// The layout is one code byte followed by a twelve-byte name field, with no gap between entries:
// 86 entries of 13 bytes give the 1118 bytes expected here. The table is read as raw bytes so that
// padding or reordered members would show.
TEST(KeyNameTable, EntriesAreThirteenBytesBackToBackWithNulPaddedNames) {
  static_assert(sizeof(KeyNameEntry) == 13);
  EXPECT_EQ(sizeof KeyNameTable, 1118u);
  const auto* bytes = reinterpret_cast<const uint8_t*>(KeyNameTable);
  for (int i = 0; i < kKeyNameCount; ++i) {
    const uint8_t* entry = bytes + 13 * i;
    EXPECT_EQ(entry[0], kExpectedKeys[i].code) << "entry " << i;
    size_t length = std::strlen(kExpectedKeys[i].name);
    EXPECT_EQ(std::memcmp(entry + 1, kExpectedKeys[i].name, length), 0) << "entry " << i;
    // Everything after the name must be zero up to the end of the entry. For "print scren", with
    // 11 characters, that is byte 12 alone; for "q" it is bytes 2 to 12.
    for (size_t at = 1 + length; at < 13; ++at) EXPECT_EQ(entry[at], 0) << "entry " << i << " byte " << at;
  }
}

TEST(KeyNameTable, CodesAndNamesAreUniqueShortAndNeverTheNoKeyCode) {
  std::set<uint8_t> codes;
  std::set<std::string> names;
  for (const KeyNameEntry& entry : KeyNameTable) {
    // The bounded length keeps a name that filled its whole field from running on into the next
    // entry; it would count as 12 and fail the upper limit of 11.
    size_t length = strnlen(entry.name, sizeof entry.name);
    EXPECT_GE(length, 1u) << "code " << int(entry.code);
    EXPECT_LE(length, 11u) << "code " << int(entry.code);
    // KeyNameToCode answers NoKeyCode for a miss, so an entry with that code could not be told
    // apart from an unknown name.
    EXPECT_NE(entry.code, NoKeyCode);
    EXPECT_TRUE(codes.insert(entry.code).second) << "code " << int(entry.code) << " twice";
    EXPECT_TRUE(names.insert(std::string(entry.name, length)).second) << "name " << entry.name << " twice";
  }
  // The longest names use all eleven characters.
  for (const char* longest : {"print scren", "pause break", "right shift"}) {
    EXPECT_NE(KeyNameToCode(longest), NoKeyCode) << longest;
  }
}

TEST(KeyNameToCode, MatchesOnlyTheWholeNameExactly) {
  struct Case {
    const char* name;
    uint8_t code;
  };
  // Pairs such as "enter" and "enter2" or "del" and "delete" would be mixed up by a prefix
  // comparison. The other misses vary case, spacing and length by as little as one character.
  const Case cases[] = {
      {"print scren", 0xB7},
      {"print screen", NoKeyCode},
      {"enter2", 0x9C},
      {"enter", 0x1C},
      {"del", 0x53},
      {"delete", 0xD3},
      {"q", 0x10},
      {"Q", NoKeyCode},
      {"Enter", NoKeyCode},
      {"SPACEBAR", NoKeyCode},
      {"spacebar", 0x39},
      {" q", NoKeyCode},
      {"q ", NoKeyCode},
      {"left shift", 0x2A},
      {"leftshift", NoKeyCode},
      {"left  shift", NoKeyCode},
      {"num", NoKeyCode},
      {"page", NoKeyCode},
      {"page down", 0xD1},
      {"1", 0x02},
      {"12", NoKeyCode},
      {"0", 0x0B},
      {"=", 0x0D},
      {"\x27", 0x28},
      {"\x5C", 0x2B},
      {"\x7C", 0x56},
      {"f1", NoKeyCode},
      {"escape", NoKeyCode},
      {"", NoKeyCode},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyNameToCode(c.name), c.code) << '"' << c.name << '"';
  EXPECT_EQ(KeyNameToCode(nullptr), NoKeyCode);
}

TEST(KeyCodeToName, NamesExactlyTheTableCodes) {
  EXPECT_STREQ(KeyCodeToName(0x9C), "enter2");
  EXPECT_STREQ(KeyCodeToName(0x53), "del");
  EXPECT_STREQ(KeyCodeToName(0xD3), "delete");
  // The int conversion in the message prints the code as a number; a uint8_t would be streamed as
  // a character.
  for (uint8_t unnamed : {0x42, 0x01, 0xFF, 0x00, 0x3B, 0x3A, 0x45, 0x46, 0xDB}) {
    EXPECT_EQ(KeyCodeToName(unnamed), nullptr) << "code " << int(unnamed);
  }
  int named = 0;
  // The counter is an int because a uint8_t would wrap from 0xFF to 0 and the loop would never
  // end.
  for (int code = 0; code <= 0xFF; ++code) {
    if (KeyCodeToName(static_cast<uint8_t>(code)) != nullptr) ++named;
  }
  EXPECT_EQ(named, kKeyNameCount);
}

TEST(KeyNameLookups, EveryEntryRoundTripsAndNamesPointIntoTheTable) {
  // Binding by reference matters: the pointer comparison below needs the address inside the table,
  // which a copied entry would not have.
  for (const KeyNameEntry& entry : KeyNameTable) {
    const char* name = KeyCodeToName(entry.code);
    // This has to be an ASSERT, since a null name would go on to the std::string constructor
    // below.
    ASSERT_NE(name, nullptr) << "code " << int(entry.code);
    EXPECT_EQ(name, entry.name) << "the name lives in the table itself";
    EXPECT_EQ(KeyNameToCode(name), entry.code) << name;
    // A copy of the name matches too: the lookup compares text, not pointers.
    std::string copy(name);
    EXPECT_EQ(KeyNameToCode(copy.c_str()), entry.code) << name;
  }
}

}  // namespace
