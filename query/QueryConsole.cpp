/*
 * Writes whole lines to the two output streams and keeps a progress line on stderr. PrepareConsole
 * has to run before anything is written to stdout, as setvbuf requires. WriteOutputLine and
 * WriteErrorLine both end in WriteWhole, after wiping a progress line that would share the screen
 * with them. The progress state is shared without a lock, so calls that touch it must not overlap.
 */
#include "QueryConsole.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h.
#include <shellapi.h>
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

// The width is the byte length of the text last shown: what the next text or a wipe has to cover.
struct ProgressState {
  bool shown = false;
  size_t width = 0;
  Clock::time_point last;
};
ProgressState progress;

bool IsTerminal(std::FILE* stream) { return KORVANE_ISATTY(KORVANE_FILENO(stream)) != 0; }

#if defined(_WIN32)
// The first call measures and the second converts. The length is passed explicitly, so no
// terminator is counted; empty or failed input gives an empty string.
std::wstring Utf16Of(const std::string& utf8) {
  const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(units > 0 ? units : 0), L'\0');
  if (units > 0)
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), units);
  return wide;
}

std::string Utf8Of(const wchar_t* wide) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  // The size includes the terminator because the length given is -1: "ab" yields 3. On failure one
  // placeholder character keeps the pop_back below valid, and the result is empty.
  std::string utf8(static_cast<size_t>(size > 0 ? size : 1), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), size, nullptr, nullptr);
  utf8.pop_back();  // the NUL
  return utf8;
}

// The console behind a stream, or null when it goes to a file or a pipe.
HANDLE ConsoleOf(std::FILE* stream) {
  // _isatty is also true for other character devices such as NUL, so the console mode is asked for
  // instead.
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) ? handle : nullptr;
}
#endif

bool WriteWhole(std::FILE* stream, std::string line) {
  if (line.empty() || line.back() != '\n') line += '\n';
#if defined(_WIN32)
  // A console shows UTF-16 as it is; the bytes of UTF-8 only in its UTF-8
  // code page.
  if (const HANDLE console = ConsoleOf(stream)) {
    // WriteConsoleW goes past stdio's buffer, so what that still holds must go out first to keep
    // the order.
    std::fflush(stream);
    const std::wstring wide = Utf16Of(line);
    DWORD written = 0;
    return WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) &&
           written == wide.size();
  }
#endif
  // Cleared so that WriteOutputLine does not report the error of some earlier call.
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), stream) == line.size();
  // The flush comes first so that it runs even after a short fwrite; a full disk often shows only
  // here.
  return std::fflush(stream) == 0 && written && std::ferror(stream) == 0;
}

}  // namespace

void PrepareConsole() {
#if defined(_WIN32)
  // Standard input too: a list read from it (-f -) comes whole, as a file
  // does, without its CR LF turned into LF or a 0x1A byte taken for its end.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  // The buffer is static because stdio uses it until the stream closes, which may be at program
  // exit.
  std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
#if !defined(_WIN32)
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
#if defined(_WIN32)
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // If the two argument counts differ, argv is used instead.
  if (wide != nullptr && count == argc) {
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(Utf8Of(wide[i]));
    // The array and its strings are one block, freed once, after they are copied.
    LocalFree(wide);
    return arguments;
  }
  if (wide != nullptr) LocalFree(wide);
#endif
  return std::vector<std::string>(argv, argv + argc);
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
#if defined(_WIN32)
  return _wfopen(Utf16Of(path).c_str(), Utf16Of(mode).c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

bool WriteOutputLine(const std::string& line, std::string* error) {
  // With stdout redirected, the progress line can stay: the result does not land on its screen.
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
  // Text arriving too early is dropped, not kept for later, so a last state that must be seen
  // needs force.
  if (!force && progress.shown && now - progress.last < std::chrono::milliseconds(100)) return;
  std::string line = "\r" + text;
  // Blanks cover the rest of a longer predecessor: 9 characters after 12 get 3 spaces.
  if (text.size() < progress.width) line.append(progress.width - text.size(), ' ');
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  progress = {true, text.size(), now};
}

void ClearProgress() {
  if (!progress.shown) return;
  std::fputs(("\r" + std::string(progress.width, ' ') + "\r").c_str(), stderr);
  std::fflush(stderr);
  // With nothing shown, the next ShowProgress is not held back by the 100 ms limit.
  progress.shown = false;
  progress.width = 0;
}
