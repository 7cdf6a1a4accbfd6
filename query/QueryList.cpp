/*
 * Splits server lists into entries and notes where each one stood. A file or standard input is
 * read whole into memory, then cut into lines and each line into words, so entries keep the order
 * of the text. Nothing is appended until reading has succeeded.
 */
#include "QueryList.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The carriage return is here because files are opened in binary mode, so CRLF line ends reach the
// splitter.
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r'; }

void SplitLine(const std::string& line, const std::string& origin, std::vector<ListEntry>* entries) {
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

// A short read means either end of file or failure, and ferror tells them apart.
bool ReadAll(std::FILE* file, std::string* content) {
  char buffer[16384];
  size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) content->append(buffer, count);
  return std::ferror(file) == 0;
}

}  // namespace

void SplitServerList(const std::string& content, const std::string& name, std::vector<ListEntry>* entries) {
  // Blank and comment lines still count: "a\n\nb" under the name "x" gives origins "x:1" and
  // "x:3".
  size_t number = 1;
  for (size_t start = 0; start < content.size(); ++number) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    SplitLine(content.substr(start, end - start), name + ":" + std::to_string(number), entries);
    start = end + 1;
  }
}

bool ReadServerList(const std::string& path, std::vector<ListEntry>* entries, std::string* error) {
  std::string content;
  if (path == "-") {
    if (!ReadAll(stdin, &content)) {
      *error = "standard input cannot be read";
      return false;
    }
    SplitServerList(content, "stdin", entries);
    return true;
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "the list \"" + path + "\" cannot be opened: " + std::strerror(errno);
    return false;
  }
  const bool read = ReadAll(file, &content);
  std::fclose(file);
  if (!read) {
    *error = "the list \"" + path + "\" cannot be read";
    return false;
  }
  SplitServerList(content, path, entries);
  return true;
}
