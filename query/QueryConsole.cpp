#include "QueryConsole.h"

#if defined(_WIN32)
#include <io.h>
#define KORVANE_ISATTY _isatty
#define KORVANE_FILENO _fileno
#else
#include <unistd.h>
#define KORVANE_ISATTY isatty
#define KORVANE_FILENO fileno
#endif

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Pages of it are touched only as far as lines reach.
char outputBuffer[1 << 20];

struct ProgressState {
  bool shown = false;
  size_t width = 0;
  Clock::time_point last;
};
ProgressState progress;

bool IsTerminal(std::FILE* stream) { return KORVANE_ISATTY(KORVANE_FILENO(stream)) != 0; }

bool WriteWhole(std::FILE* stream, std::string line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), stream) == line.size();
  return std::fflush(stream) == 0 && written && std::ferror(stream) == 0;
}

}  // namespace

void PrepareConsole() {
  std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
#if !defined(_WIN32)
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool WriteOutputLine(const std::string& line, std::string* error) {
  if (progress.shown && IsTerminal(stdout)) ClearProgress();
  if (WriteWhole(stdout, line)) return true;
  if (error != nullptr) *error = errno != 0 ? std::strerror(errno) : "the write failed";
  return false;
}

void WriteErrorLine(const std::string& line) {
  ClearProgress();
  WriteWhole(stderr, line);
}

bool ErrorIsTerminal() {
  static const bool terminal = IsTerminal(stderr);
  return terminal;
}

void ShowProgress(const std::string& text, bool force) {
  if (!ErrorIsTerminal()) return;
  const Clock::time_point now = Clock::now();
  if (!force && progress.shown && now - progress.last < std::chrono::milliseconds(100)) return;
  std::string line = "\r" + text;
  if (text.size() < progress.width) line.append(progress.width - text.size(), ' ');
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  progress = {true, text.size(), now};
}

void ClearProgress() {
  if (!progress.shown) return;
  std::fputs(("\r" + std::string(progress.width, ' ') + "\r").c_str(), stderr);
  std::fflush(stderr);
  progress.shown = false;
  progress.width = 0;
}
