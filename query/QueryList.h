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

// Reads a list file, or standard input for "-". False, with the reason,
// when it cannot be read.
bool ReadServerList(const std::string& path, std::vector<ListEntry>* entries, std::string* error);
