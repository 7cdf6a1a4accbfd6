/*
 * Writes log events as single logfmt lines: time, level and message, then the caller's fields. Log
 * drops events below the current level and LogLine builds the text, passing values through Value
 * so that a line break in one cannot split the line. The level is one atomic for the whole
 * process, so threads can read it while another sets it.
 */
#include "ExporterLog.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include "QueryConsole.h"

namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
  }
  return "info";
}

bool NeedsQuotes(const std::string& value) {
  if (value.empty()) return true;
  // Read as unsigned, so that UTF-8 bytes above 0x7F are not negative and mistaken for control
  // characters.
  for (unsigned char c : value) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7F) return true;
  }
  return false;
}

// A value as logfmt writes it: bare when it can be, else between quotes
// with backslash, quote and every control character escaped.
std::string Value(const std::string& value) {
  if (!NeedsQuotes(value)) return value;
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      // Six characters and the terminator fit in the eight bytes; a carriage return ends in u000d.
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string TimeText(std::chrono::system_clock::time_point at) {
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[64];
  // The fraction is the remainder after whole seconds: 1500 ms past the epoch ends in
  // 00:00:01.500Z.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(milliseconds % 1000));
  return text;
}

}  // namespace

bool ParseLogLevel(const std::string& text, LogLevel* level) {
  for (LogLevel candidate : {LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error}) {
    // Only the exact lower-case words match, and level is left untouched when none does.
    if (text == LevelName(candidate)) {
      *level = candidate;
      return true;
    }
  }
  return false;
}

void SetLogLevel(LogLevel level) { g_level = static_cast<int>(level); }

// Relies on the enum's values rising from Debug to Error.
bool Logs(LogLevel level) { return static_cast<int>(level) >= g_level.load(); }

std::string LogLine(std::chrono::system_clock::time_point at, LogLevel level, const std::string& message,
                    const LogFields& fields) {
  std::string line = "time=" + TimeText(at) + " level=" + LevelName(level) + " msg=" + Value(message);
  // Field names are written as they are, so callers must choose names without spaces or equals
  // signs.
  for (const auto& field : fields) line += " " + field.first + "=" + Value(field.second);
  return line;
}

void Log(LogLevel level, const std::string& message, const LogFields& fields) {
  // Saves the formatting, but the caller has already built the fields; LoggedReply asks Logs
  // itself for that reason.
  if (!Logs(level)) return;
  WriteErrorLine(LogLine(std::chrono::system_clock::now(), level, message, fields));
}
