// Times as korvane-query prints them: RFC 3339, in UTC, to the millisecond
// ("2026-12-25T09:15:03.120Z").
#pragma once

#include <chrono>
#include <string>

using WallClock = std::chrono::system_clock;

std::string Rfc3339Utc(WallClock::time_point at);
