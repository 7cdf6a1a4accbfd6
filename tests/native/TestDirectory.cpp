/*
 * Gives a test its own working directory for the lifetime of one object, so that relative names
 * passed to the text file helpers resolve inside it until the destructor goes back to the old
 * directory.
 */
#include "TestDirectory.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

ScopedTestDirectory::ScopedTestDirectory() {
  previous_ = std::filesystem::current_path().string();
  std::string pattern = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  std::filesystem::current_path(path_);
}

ScopedTestDirectory::~ScopedTestDirectory() {
  std::error_code ignored;
  // Leave the directory before deleting it. The error_code overloads keep a failed step from
  // throwing out of the destructor.
  std::filesystem::current_path(previous_, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void WriteTextFile(const std::string& name, const std::string& content) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadTextFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool FileExists(const std::string& name) { return std::filesystem::exists(name); }
