// A fresh, empty current directory for one test, removed afterwards.
#pragma once

#include <string>

class ScopedTestDirectory {
 public:
  ScopedTestDirectory();
  ~ScopedTestDirectory();
  ScopedTestDirectory(const ScopedTestDirectory&) = delete;
  ScopedTestDirectory& operator=(const ScopedTestDirectory&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string previous_;
  std::string path_;
};

// Whole-file helpers for the current directory.
void WriteTextFile(const std::string& name, const std::string& content);
std::string ReadTextFile(const std::string& name);
bool FileExists(const std::string& name);
