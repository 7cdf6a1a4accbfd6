#include "QueryList.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "QueryConsole.h"

namespace {

// The carriage return is here because files are opened in binary mode, so CRLF line ends reach the
// splitter.
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r'; }

void SplitLine(const std::string& line, const ListOrigin& origin, std::vector<ListEntry>* entries) {
  const std::string content = line.substr(0, line.find('#'));
  for (size_t start = 0; start < content.size();) {
    if (IsSeparator(content[start])) {
      ++start;
      continue;
    }
    size_t end = start;
    while (end < content.size() && !IsSeparator(content[end])) ++end;
    entries->push_back({content.substr(start, end - start), origin});
    start = end;
  }
}

// Reads at most one byte more than a list may hold, so that a list too
// large (or an endless device) is told without reading it all.
bool ReadAll(std::FILE* file, std::string* content) {
  char buffer[16384];
  size_t count;
  while (content->size() <= kMostListBytes && (count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    content->append(buffer, count);
  }
  return std::ferror(file) == 0;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool Utf16ToUtf8(const std::string& bytes, bool bigEndian, std::string* text, std::string* error) {
  if (bytes.size() % 2 != 0) {
    *error = "it is UTF-16 with an odd number of bytes";
    return false;
  }
  text->clear();
  text->reserve(bytes.size() / 2);
  const auto unit = [&](size_t i) {
    const auto a = static_cast<uint8_t>(bytes[i]);
    const auto b = static_cast<uint8_t>(bytes[i + 1]);
    return static_cast<char32_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
  };
  for (size_t i = 2; i < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c < 0xDC00 && i + 2 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c < 0xE000) {
      *error = "it is UTF-16 with a broken surrogate pair";
      return false;
    }
    AppendUtf8(*text, c);
  }
  return true;
}

}  // namespace

void SplitServerList(const std::string& content, const std::string& name, std::vector<ListEntry>* entries) {
  const auto file = std::make_shared<const std::string>(name);
  uint32_t number = 1;
  for (size_t start = 0; start < content.size(); ++number) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    SplitLine(content.substr(start, end - start), ListOrigin(file, number), entries);
    start = end + 1;
  }
}

bool ListTextAsUtf8(std::string bytes, std::string* text, std::string* error) {
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    *text = bytes.substr(3);
    return true;
  }
  if (bytes.compare(0, 2, "\xFF\xFE") == 0) return Utf16ToUtf8(bytes, false, text, error);
  if (bytes.compare(0, 2, "\xFE\xFF") == 0) return Utf16ToUtf8(bytes, true, text, error);
  text->swap(bytes);
  return true;
}

bool ReadServerList(const std::string& path, std::vector<ListEntry>* entries, std::string* error) {
  const std::string name = path == "-" ? "standard input" : "the list \"" + path + "\"";
  std::string content;
  if (path == "-") {
    if (!ReadAll(stdin, &content)) {
      *error = name + " cannot be read";
      return false;
    }
  } else {
    std::FILE* file = OpenFile(path, "rb");
    if (file == nullptr) {
      *error = name + " cannot be opened: " + std::strerror(errno);
      return false;
    }
    const bool read = ReadAll(file, &content);
    std::fclose(file);
    if (!read) {
      *error = name + " cannot be read";
      return false;
    }
  }
  if (content.size() > kMostListBytes) {
    *error = name + " is larger than " + std::to_string(kMostListBytes >> 20) + " MB: no list of servers is";
    return false;
  }
  std::string text;
  std::string why;
  if (!ListTextAsUtf8(std::move(content), &text, &why)) {
    *error = name + " cannot be read: " + why;
    return false;
  }
  SplitServerList(text, path == "-" ? "stdin" : path, entries);
  if (entries->size() > kMostListEntries) {
    *error = name + " makes more than " + std::to_string(kMostListEntries) + " servers";
    return false;
  }
  return true;
}
