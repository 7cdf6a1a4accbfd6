// Lists of servers as operators keep them: one server a line, or several
// separated by spaces or commas as in game_ip.txt, with blank lines and
// '#' comments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Where an entry was written: "FILE:LINE", empty for a command-line
// argument. The entries of one file share its name.
class ListOrigin {
 public:
  ListOrigin() = default;
  ListOrigin(const char* text) : ListOrigin(std::string(text)) {}
  ListOrigin(const std::string& text) {
    if (!text.empty()) file_ = std::make_shared<const std::string>(text);
  }
  ListOrigin(std::shared_ptr<const std::string> file, uint32_t line) : file_(std::move(file)), line_(line) {}

  bool empty() const { return file_ == nullptr; }
  std::string text() const {
    if (file_ == nullptr) return std::string();
    return line_ == 0 ? *file_ : *file_ + ":" + std::to_string(line_);
  }
  operator std::string() const { return text(); }
  friend bool operator==(const ListOrigin& origin, const std::string& text) { return origin.text() == text; }

 private:
  std::shared_ptr<const std::string> file_;
  uint32_t line_ = 0;
};

struct ListEntry {
  std::string text;   // HOST:PORT or HOST, as written
  ListOrigin origin;
};

// Appends the entries of one list's text; name is what origin names it by.
void SplitServerList(const std::string& content, const std::string& name, std::vector<ListEntry>* entries);

// The most a list may hold: bytes of one file, entries of all together.
inline constexpr size_t kMostListBytes = 64u << 20;
inline constexpr size_t kMostListEntries = 1000000;

// A list's bytes as UTF-8: a UTF-8 byte-order mark is dropped, UTF-16 with
// its mark (little- or big-endian, what Windows tools write) converted.
// False, with the reason, for UTF-16 that is not well-formed.
bool ListTextAsUtf8(std::string bytes, std::string* text, std::string* error);

// Reads a list file, or standard input for "-". False, with the reason,
// when it cannot be read, is larger than kMostListBytes or makes the
// entries more than kMostListEntries.
bool ReadServerList(const std::string& path, std::vector<ListEntry>* entries, std::string* error);
