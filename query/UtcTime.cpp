/*
 * Formats a wall-clock time as UTC text, splitting the milliseconds since 1970 into whole seconds
 * for the calendar fields and a rest for the three decimals.
 */
#include "UtcTime.h"

#include <cstdio>
#include <ctime>

std::string Rfc3339Utc(WallClock::time_point at) {
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // Floor division, so that a time before 1970 still has its milliseconds
  // in 0 to 999.
  long long seconds = milliseconds / 1000;
  long long rest = milliseconds % 1000;
  if (rest < 0) {
    // For -1 ms the division gives 0 and -1, corrected to second -1 and 999 ms:
    // 1969-12-31T23:59:59.999Z.
    rest += 1000;
    --seconds;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm fields{};
#if defined(_WIN32)
  gmtime_s(&fields, &whole);
#else
  gmtime_r(&whole, &fields);
#endif
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", fields.tm_year + 1900,
                fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec, rest);
  return text;
}
