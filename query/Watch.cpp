#include "Watch.h"

#include <cstdio>
#include <optional>

#include "QueryConsole.h"
#include "QueryReport.h"
#include "ServerState.h"
#include "StopSignal.h"
#include "WatchChanges.h"

namespace {

// A change that cannot be written ends the watch: a full disk, or on
// Windows a pipe whose reader has gone (on Linux SIGPIPE ends it first).
constexpr int kOutputFailed = 3;

}  // namespace

int RunWatch(const std::vector<ListEntry>& entries, SurveyPlan plan, std::chrono::milliseconds interval) {
  using Clock = std::chrono::steady_clock;
  CatchStopSignals();
  if (interval < kSmallestWatchInterval) interval = kSmallestWatchInterval;
  SurveyMemory memory;
  plan.memory = &memory;
  plan.deadline = Clock::time_point::max();
  plan.inListOrder = false;
  plan.progress = {};
  std::vector<std::optional<ServerState>> last(entries.size());
  while (!StopRequested()) {
    const Clock::time_point roundStart = Clock::now();
    RunSurvey(entries, plan, [&](const ServerResult& result) {
      ServerState state = StateFromResult(result);
      std::optional<ServerState>& before = last[result.index];
      for (const nlohmann::json& event : DetectChanges(before ? &*before : nullptr, state)) {
        WriteOutputLine(JsonLine(event));
      }
      before = std::move(state);
    });
    if (std::ferror(stdout) != 0) {
      WriteErrorLine("korvane-query: the changes cannot be written to standard output; watch ends");
      return kOutputFailed;
    }
    const Clock::time_point now = Clock::now();
    const Clock::time_point next = std::max(roundStart + interval, now + kSmallestWatchInterval);
    if (SleepUnlessStopped(static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()))) {
      break;
    }
  }
  return 0;
}
