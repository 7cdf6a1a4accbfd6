// korvane-query's reading of server lists, as operators write them on any
// system: UTF-8 with or without its mark, UTF-16 of either byte order with
// its mark, entries separated by spaces, tabs, commas and line ends, '#'
// comments. Input: the last byte chooses how the list is read (in memory,
// from a file, or from a file after so many entries of other lists that
// room is left for 0 to 31 more); the rest is the list's bytes. (A file
// near the largest a list may be, 64 MB, takes a second to read: the
// program's tests read one past it.)
//
// Checked on every input: UTF-16 is refused exactly when it has an odd
// length or a broken surrogate pair, and the UTF-8 made of it is valid and
// gives the same UTF-16 back; a UTF-8 mark is dropped and other bytes are
// kept as they are; the entries are those of a reading of the list written
// here apart, with each entry's file and line; no entry is empty or holds a
// separator, a line end or a comment; a list is refused exactly when it
// cannot be read or makes the entries more than the lists may hold.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "QueryList.h"

namespace {

void Check(bool condition, const char* what) { fuzz::Check("server list", condition, what); }

enum class Encoding { Bytes, Utf8Mark, Utf16Little, Utf16Big };

Encoding EncodingOf(const std::string& bytes) {
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return Encoding::Utf8Mark;
  if (bytes.compare(0, 2, "\xFF\xFE") == 0) return Encoding::Utf16Little;
  if (bytes.compare(0, 2, "\xFE\xFF") == 0) return Encoding::Utf16Big;
  return Encoding::Bytes;
}

bool IsUtf16(Encoding encoding) { return encoding == Encoding::Utf16Little || encoding == Encoding::Utf16Big; }

// The UTF-16 units after the mark, or false where they are no UTF-16.
bool Utf16Units(const std::string& bytes, bool big, std::vector<uint16_t>* units) {
  if (bytes.size() % 2 != 0) return false;
  units->clear();
  for (size_t i = 2; i < bytes.size(); i += 2) {
    const auto a = static_cast<uint8_t>(bytes[i]);
    const auto b = static_cast<uint8_t>(bytes[i + 1]);
    units->push_back(static_cast<uint16_t>(big ? a << 8 | b : b << 8 | a));
  }
  for (size_t i = 0; i < units->size(); ++i) {
    const uint16_t unit = (*units)[i];
    if (unit >= 0xDC00 && unit < 0xE000) return false;  // a low half without its high one
    if (unit >= 0xD800 && unit < 0xDC00) {
      if (i + 1 == units->size() || (*units)[i + 1] < 0xDC00 || (*units)[i + 1] >= 0xE000) return false;
      ++i;
    }
  }
  return true;
}

std::vector<uint16_t> Utf16Of(const std::vector<char32_t>& points) {
  std::vector<uint16_t> units;
  for (char32_t point : points) {
    if (point < 0x10000) {
      units.push_back(static_cast<uint16_t>(point));
    } else {
      units.push_back(static_cast<uint16_t>(0xD800 + ((point - 0x10000) >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    }
  }
  return units;
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r'; }

// The entries of a list's text as "FILE:LINE" and text.
std::vector<std::pair<std::string, std::string>> Expected(const std::string& text, const std::string& name) {
  std::vector<std::pair<std::string, std::string>> entries;
  size_t line = 1;
  bool comment = false;
  std::string word;
  const auto end = [&] {
    if (!word.empty()) entries.push_back({name + ":" + std::to_string(line), word});
    word.clear();
  };
  for (char c : text) {
    if (c == '\n') {
      end();
      ++line;
      comment = false;
    } else if (comment) {
    } else if (c == '#') {
      end();
      comment = true;
    } else if (IsSeparator(c)) {
      end();
    } else {
      word += c;
    }
  }
  end();
  return entries;
}

void CheckEntries(const std::vector<ListEntry>& entries, size_t from, const std::string& text,
                  const std::string& name) {
  const auto expected = Expected(text, name);
  Check(entries.size() - from == expected.size(), "another number of entries than the list has");
  for (size_t i = 0; i < expected.size(); ++i) {
    const ListEntry& entry = entries[from + i];
    Check(entry.text == expected[i].second, "an entry otherwise than written");
    Check(entry.origin.text() == expected[i].first, "an entry with another file or line");
    Check(!entry.text.empty(), "an empty entry");
    for (char c : entry.text) Check(!IsSeparator(c) && c != '\n' && c != '#', "an entry with a separator in it");
  }
}

// The text a list's bytes stand for, or false where they cannot be read.
bool CheckDecoding(const std::string& bytes, std::string* text) {
  std::string error;
  const bool read = ListTextAsUtf8(bytes, text, &error);
  Check(read == error.empty(), "a list refused without its reason, or read with one");
  const Encoding encoding = EncodingOf(bytes);
  if (!IsUtf16(encoding)) {
    Check(read, "a list of bytes refused");
    Check(*text == bytes.substr(encoding == Encoding::Utf8Mark ? 3 : 0), "a UTF-8 list's bytes changed");
    return true;
  }
  std::vector<uint16_t> units;
  const bool wellFormed = Utf16Units(bytes, encoding == Encoding::Utf16Big, &units);
  Check(read == wellFormed, "UTF-16 refused that is well-formed, or taken that is not");
  if (!read) return false;
  std::vector<char32_t> points;
  Check(fuzz::DecodeUtf8(*text, &points), "UTF-8 made of UTF-16 that is not valid");
  Check(Utf16Of(points) == units, "UTF-16 that comes back otherwise from its UTF-8");
  return true;
}

bool WriteFile(const char* path, const std::string& bytes) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::EnterPrivateDirectory("server list", "list", {"list.txt"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint8_t mode = input.ConsumeIntegral<uint8_t>();
  const std::string bytes = input.ConsumeRemainingBytesAsString();

  std::string text;
  const bool readable = CheckDecoding(bytes, &text);
  std::vector<ListEntry> split;
  if (readable) {
    SplitServerList(text, "l", &split);
    CheckEntries(split, 0, text, "l");
  }

  switch (mode % 8) {
    case 0:
    case 1:
    case 2:
    case 3: {
      // From a file, after the entries of other lists: none, or so many
      // that room is left for 0 to 31 more.
      static std::vector<ListEntry> earlier;  // kept from one input to the next: large
      std::vector<ListEntry> none;
      const bool crowded = mode % 4 != 0;
      std::vector<ListEntry>& entries = crowded ? earlier : none;
      const size_t already = crowded ? kMostListEntries - mode / 8 : 0;
      entries.resize(already, ListEntry{"10.0.0.1:7777", "other.txt"});
      Check(WriteFile("list.txt", bytes), "the list cannot be written");
      std::string error;
      const bool taken = ReadServerList("list.txt", &entries, &error);
      Check(taken == (readable && already + split.size() <= kMostListEntries),
            "a list refused that fits the entries' limit, or taken past it");
      Check(taken == error.empty(), "a list refused without its reason, or taken with one");
      if (readable) {
        CheckEntries(entries, already, text, "list.txt");
      } else {
        Check(entries.size() == already, "entries taken from a list that cannot be read");
      }
      entries.resize(already);
      break;
    }
    default:
      break;
  }
  return 0;
}
