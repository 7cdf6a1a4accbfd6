// What the fuzz targets share: a failed check that ends the run with its
// reason, and a private working directory for targets that read files.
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

}  // namespace fuzz
