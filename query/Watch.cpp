#include "Watch.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "QueryConsole.h"
#include "QueryReport.h"
#include "ServerState.h"
#include "StopSignal.h"
#include "TextCodec.h"
#include "WatchChanges.h"

namespace {

using Clock = std::chrono::steady_clock;

// A change that cannot be written ends the watch, with the exit code of
// every failed write of results: a pipe whose reader has gone, a full disk.
constexpr int kOutputFailed = 3;

// How long a round that is under way when a stop is asked for may go on
// before the watch ends without it.
constexpr std::chrono::milliseconds kStopGrace{200};

struct Watcher {
  Watcher(const std::vector<ListEntry>& list, SurveyPlan survey, std::chrono::milliseconds every,
          std::string id, size_t names)
      : entries(list),
        plan(std::move(survey)),
        interval(every),
        runId(std::move(id)),
        maxNames(names),
        last(list.size()) {}

  const std::vector<ListEntry>& entries;
  SurveyPlan plan;
  std::chrono::milliseconds interval;
  std::string runId;
  size_t maxNames;
  std::vector<std::optional<ServerState>> last;  // the last result of each entry
  std::mutex output;                             // held while a line is written
  std::atomic<bool> done{false};
  std::string outputError;  // why a line could not be written
  int exitCode = 0;

  void Round() {
    try {
      RunSurvey(entries, plan, [&](const ServerResult& result) {
        ServerState state = StateFromResult(result);
        std::optional<ServerState>& before = last[result.index];
        for (nlohmann::json& event : DetectChanges(before ? &*before : nullptr, state, maxNames)) {
          event["run"] = runId;
          std::lock_guard<std::mutex> guard(output);
          std::string error;
          if (outputError.empty() && !WriteOutputLine(JsonLine(event), &error)) outputError = error;
        }
        before = std::move(state);
      });
    } catch (const SurveyError& error) {
      // Another round may find the socket this one could not open.
      std::lock_guard<std::mutex> guard(output);
      WriteErrorLine("korvane-query: this round asked nobody: " + EscapeForTerminal(error.message));
    }
  }

  void Rounds() {
    while (!StopRequested()) {
      const Clock::time_point roundStart = Clock::now();
      Round();
      if (!outputError.empty()) {
        WriteErrorLine("korvane-query: the changes cannot be written: " + EscapeForTerminal(outputError) +
                       "; watch ends");
        exitCode = kOutputFailed;
        break;
      }
      const Clock::time_point now = Clock::now();
      const Clock::time_point next = std::max(roundStart + interval, now + kSmallestWatchInterval);
      if (SleepUnlessStopped(
              static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()))) {
        break;
      }
    }
    done = true;
  }
};

}  // namespace

int RunWatch(const std::vector<ListEntry>& entries, SurveyPlan plan, std::chrono::milliseconds interval,
             const std::string& runId, size_t maxNames) {
  CatchStopSignals();
  plan.deadline = Clock::time_point::max();
  plan.inListOrder = false;
  plan.progress = {};
  SurveyMemory memory;
  plan.memory = &memory;
  Watcher watcher(entries, plan, std::max(interval, kSmallestWatchInterval), runId, maxNames);
  // The rounds run on a thread of their own, so that a stop asked for in
  // the middle of one (whose tries may take seconds) ends the watch at once.
  std::thread rounds([&] { watcher.Rounds(); });
  while (!watcher.done && !StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Clock::time_point stopAsked = Clock::now();
  while (!watcher.done && Clock::now() - stopAsked < kStopGrace) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (watcher.done) {
    rounds.join();
    return watcher.exitCode;
  }
  // Every line is written whole: none is left half-written by the round
  // that is dropped.
  std::lock_guard<std::mutex> guard(watcher.output);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
