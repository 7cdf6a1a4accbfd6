// What the fuzz targets share: a failed check that ends the run with its
// reason, a private working directory for targets that read files, and a
// reader of UTF-8 of their own, so that the tool's text is checked by other
// code than the tool's.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

// Ends the run, so that libFuzzer keeps the input: target names the target.
[[noreturn]] inline void Fail(const char* target, const char* what) {
  std::fprintf(stderr, "%s check failed: %s\n", target, what);
  std::abort();
}

inline void Check(const char* target, bool condition, const char* what) {
  if (!condition) Fail(target, what);
}

// Makes a fresh directory, in memory where there is room, the working
// directory; the named files and the directory go at exit.
inline void EnterPrivateDirectory(const char* target, const char* name, std::vector<std::string> files) {
  static std::string directory;
  static std::vector<std::string> leftovers;
  std::string pattern = std::string("/dev/shm/korvane-fuzz-") + name + "-XXXXXX";
  std::string fallback = std::string("/tmp/korvane-fuzz-") + name + "-XXXXXX";
  const char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) made = ::mkdtemp(fallback.data());
  Check(target, made != nullptr && ::chdir(made) == 0, "no private directory");
  directory = made;
  leftovers = std::move(files);
  std::atexit([] {
    for (const std::string& file : leftovers) std::remove((directory + "/" + file).c_str());
    ::rmdir(directory.c_str());
  });
}

// The code points of UTF-8 text, or false for bytes that are no UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
inline bool DecodeUtf8(const std::string& text, std::vector<char32_t>* points) {
  points->clear();
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 1;
    char32_t point = lead;
    char32_t smallest = 0;
    if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, point = lead & 0x07, smallest = 0x10000;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, point = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, point = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0x80) {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    if (point < smallest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    points->push_back(point);
    i += length;
  }
  return true;
}

inline bool IsUtf8(const std::string& text) {
  std::vector<char32_t> points;
  return DecodeUtf8(text, &points);
}

// C0 (but the characters allowed), DEL and C1: what steers a terminal.
inline bool HasControl(const std::string& text, const std::string& allowed = "") {
  std::vector<char32_t> points;
  if (!DecodeUtf8(text, &points)) return true;
  for (char32_t point : points) {
    const bool control = point < 0x20 || (point >= 0x7F && point < 0xA0);
    if (control && (point >= 0x80 || allowed.find(static_cast<char>(point)) == std::string::npos)) return true;
  }
  return false;
}

}  // namespace fuzz
