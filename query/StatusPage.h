// The exporter's page: one row per server of its list, readable without
// any script. Everything a server or the list sent is escaped.
#pragma once

#include <string>
#include <vector>

#include "ServerState.h"

// The player count at one time; down when the server did not answer.
struct PlayerSample {
  WallClock::time_point at;
  bool up = false;
  int players = 0;
};

struct PageRow {
  ServerState state;                  // the last answer
  std::vector<PlayerSample> history;  // oldest first
  bool hasChange = false;
  WallClock::time_point changedAt;
  std::string change;  // the last change in a few words
};

inline constexpr std::chrono::seconds kSparklineSpan{3600};

std::string StatusPageHtml(const std::vector<PageRow>& rows, WallClock::time_point now);

// The player counts of the last hour as an inline SVG line: gaps where the
// server was down.
std::string SparklineSvg(const std::vector<PlayerSample>& history, WallClock::time_point now);

std::string EscapeHtml(const std::string& text);
