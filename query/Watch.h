// korvane-query watch: the list asked again and again, and one JSON line
// printed for each change as it happens (WatchChanges.h), until a stop
// signal. Between rounds it keeps only the last result of each entry.
#pragma once

#include <chrono>
#include <vector>

#include "QueryList.h"
#include "Survey.h"
#include "WatchChanges.h"

// A server allows one answer a second after a short burst: rounds start at
// least this far apart, and a round starts at least this long after the
// one before has ended.
inline constexpr std::chrono::milliseconds kSmallestWatchInterval{1000};
inline constexpr std::chrono::milliseconds kDefaultWatchInterval{30000};

// Exit code 0 when stopped by a signal, 3 when a change cannot be written;
// plan.deadline and plan.memory are its own. Every line carries runId as
// "run", as every JSON line of a run does; no line lists more than maxNames
// player names (WatchChanges.h).
int RunWatch(const std::vector<ListEntry>& entries, SurveyPlan plan, std::chrono::milliseconds interval,
             const std::string& runId, size_t maxNames = kDefaultWatchNames);
