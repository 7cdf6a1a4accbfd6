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
  bool asked = true;   // false until the first survey has asked the server
  // The server's own name and map, from the first and second text of its
  // last status record that had them, so that a server that went down
  // keeps the name it was known by.
  std::string serverName;
  std::string mapName;
};

// The two texts of a server's status record, as the game fills them.
std::string ServerNameOf(const ServerState& state);
std::string MapNameOf(const ServerState& state);

// The rows as the page lists them: servers that are down first, then those
// not asked yet, then those that are up, each group in list order.
std::vector<const PageRow*> PageOrder(const std::vector<PageRow>& rows);

// The top of a sparkline's scale for counts up to `highest`: a round number
// (1, 2 or 5 times a power of ten) a quarter or more above it, so that a
// steady count is drawn below the top edge and its baseline is zero.
int SparklineTop(int highest);

inline constexpr std::chrono::seconds kSparklineSpan{3600};

std::string StatusPageHtml(const std::vector<PageRow>& rows, WallClock::time_point now);

// The player counts of the last hour as an inline SVG line over a baseline
// of zero players, with the scale's range beside it: gaps where the server
// was down.
std::string SparklineSvg(const std::vector<PlayerSample>& history, WallClock::time_point now);

std::string EscapeHtml(const std::string& text);
