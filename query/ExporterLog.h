// The exporter's log: one line per event on stderr, in the style of
// Prometheus's own exporters (logfmt: key=value pairs, values quoted when
// they hold a space, a quote or an equals sign):
//
//   time=2027-01-04T19:47:34.123Z level=warn msg="server down" server=203.0.113.5:27015 reason="no answer after 3 tries"
//
// Lines of a lower level than the one set are not written. Every value is
// escaped, so that what a server or a client sent can never start a line
// of its own or move a terminal's cursor.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

enum class LogLevel { Debug, Info, Warn, Error };

// "debug", "info", "warn" or "error".
bool ParseLogLevel(const std::string& text, LogLevel* level);
void SetLogLevel(LogLevel level);
bool Logs(LogLevel level);

using LogFields = std::vector<std::pair<std::string, std::string>>;

// One event, when its level is logged.
void Log(LogLevel level, const std::string& message, const LogFields& fields = {});

// The line of one event, without its line feed.
std::string LogLine(std::chrono::system_clock::time_point at, LogLevel level, const std::string& message,
                    const LogFields& fields);
