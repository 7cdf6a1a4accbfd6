// Lists of servers as operators keep them: one server a line, or several
// separated by spaces or commas as in game_ip.txt, with blank lines and
// '#' comments.
#pragma once

#include <string>
#include <vector>

struct ListEntry {
  std::string text;    // HOST:PORT or HOST, as written
  std::string origin;  // "FILE:LINE", empty for a command-line argument
};

// Appends the entries of one list's text; name is what origin names it by.
void SplitServerList(const std::string& content, const std::string& name, std::vector<ListEntry>* entries);

// The most a list may hold: bytes of one file, entries of all together.
inline constexpr size_t kMostListBytes = 64u << 20;
inline constexpr size_t kMostListEntries = 1000000;

// A list's bytes as UTF-8: a UTF-8 byte-order mark is dropped, UTF-16 with
// its mark (little- or big-endian, what Windows tools write) converted.
// False, with the reason, for UTF-16 that is not well-formed.
bool ListTextAsUtf8(const std::string& bytes, std::string* text, std::string* error);

// Reads a list file, or standard input for "-". False, with the reason,
// when it cannot be read, is larger than kMostListBytes or makes the
// entries more than kMostListEntries.
bool ReadServerList(const std::string& path, std::vector<ListEntry>* entries, std::string* error);
