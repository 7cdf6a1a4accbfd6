// The benchmarks' table: every run of every repetition kept by its name
// (function and arguments), then printed as figures with their targets:
// the median of the rounds, each round beside it, and the spread (lowest to
// highest). A figure with a target that its median misses fails the
// program, so a script that runs it decides; so does a run that ends in an
// error (a row's own check failed).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "RoundFigures.h"

namespace bench {

struct Round {
  double nanoseconds = 0;  // real time per iteration
  std::map<std::string, double> counters;
};

class Summary {
 public:
  void Add(const std::string& name, Round round) { runs_[name].push_back(std::move(round)); }
  void SetFailed() { failed_ = true; }
  // Targets printed but not deciding, for a run under the sanitizers that
  // checks only that every row runs through.
  void IgnoreTargets() { targetsDecide_ = false; }
  bool Passed() const { return !failed_; }

  void Heading(const char* text) const { std::printf("\n%s\n", text); }

  // One counter of every round, its median and spread; target 0 for none.
  void Rounds(const std::string& name, const std::string& counter, const char* label, double target,
              const char* format = "%.4f") {
    std::vector<double> values;
    for (const Round& round : Find(name)) {
      auto found = round.counters.find(counter);
      if (found != round.counters.end()) values.push_back(found->second);
    }
    std::printf("\n");
    PrintRoundValues(label, values, format);
    Figure(label, values, target, format);
  }

  // Median time of a query over the rounds, and per player.
  void PerPlayer(const std::string& name, uint32_t players, const char* label, double perPlayerTarget) {
    std::vector<double> perPlayer;
    std::vector<double> perQuery;
    for (const Round& round : Find(name)) {
      perQuery.push_back(round.nanoseconds);
      perPlayer.push_back(round.nanoseconds / players);
    }
    if (perQuery.empty()) return Missing(label);
    std::printf("  %-44s %10.1f ns  %7.2f ns a player  (rounds %.2f to %.2f)%s\n", label, MedianOf(perQuery),
                MedianOf(perPlayer), *std::min_element(perPlayer.begin(), perPlayer.end()),
                *std::max_element(perPlayer.begin(), perPlayer.end()),
                Verdict(MedianOf(perPlayer), perPlayerTarget).c_str());
  }

  // Median time of one row over that of another.
  void Ratio(const std::string& numerator, const std::string& denominator, const char* label, double target) {
    std::vector<double> top = Times(numerator);
    std::vector<double> bottom = Times(denominator);
    if (top.empty() || bottom.empty()) return Missing(label);
    const double ratio = MedianOf(top) / MedianOf(bottom);
    std::printf("  %-44s %10.2f%s\n", label, ratio, Verdict(ratio, target).c_str());
  }

  // Median time of a row, 0 when it has none.
  double MedianTime(const std::string& name) const {
    std::vector<double> times = Times(name);
    return times.empty() ? 0 : MedianOf(times);
  }

  // A figure worked out from other rows, beside its target (0 for none);
  // a figure of 0 is missing.
  void Derived(const char* label, double value, const char* unit, double target) {
    if (value == 0) return Missing(label);
    std::printf("  %-44s %10.2f %s%s\n", label, value, unit, Verdict(value, target).c_str());
  }

  // Median time of a row; target 0 for none.
  void Median(const std::string& name, const char* label, double target = 0) {
    std::vector<double> times = Times(name);
    if (times.empty()) return Missing(label);
    std::printf("  %-44s %10.1f ns  (rounds %.1f to %.1f)%s\n", label, MedianOf(times),
                *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()),
                Verdict(MedianOf(times), target).c_str());
  }

 private:
  const std::vector<Round>& Find(const std::string& name) const {
    static const std::vector<Round> none;
    auto found = runs_.find(name);
    return found == runs_.end() ? none : found->second;
  }

  std::vector<double> Times(const std::string& name) const {
    std::vector<double> times;
    for (const Round& round : Find(name)) times.push_back(round.nanoseconds);
    return times;
  }

  void Figure(const char* label, const std::vector<double>& values, double target, const char* format) {
    if (values.empty()) return Missing(label);
    PrintMedianAndSpread(values, format);
    std::printf("%s\n", Verdict(MedianOf(values), target).c_str());
  }

  // "target at most x: met" or "MISSED"; nothing without a target.
  std::string Verdict(double value, double target) {
    if (target <= 0) return "";
    char text[64];
    const bool met = value <= target;
    if (!met && targetsDecide_) failed_ = true;
    std::snprintf(text, sizeof text, "  target at most %g: %s", target, met ? "met" : "MISSED");
    return text;
  }

  void Missing(const char* label) {
    std::printf("  %-44s no figure (the run failed or was filtered out)\n", label);
  }

  std::map<std::string, std::vector<Round>> runs_;
  bool failed_ = false;
  bool targetsDecide_ = true;
};

// The console output, with every iteration run kept for the summary. A run
// that ends in an error fails the program.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) summary_.SetFailed();
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      Round round;
      round.nanoseconds = run.GetAdjustedRealTime() * NanosecondsPer(run.time_unit);
      for (const auto& counter : run.counters) round.counters[counter.first] = counter.second.value;
      const std::string& args = run.run_name.args;
      summary_.Add(run.run_name.function_name + (args.empty() ? "" : "/" + args), std::move(round));
    }
    ConsoleReporter::ReportRuns(runs);
  }

  Summary TakeSummary() { return std::move(summary_); }

 private:
  static double NanosecondsPer(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond:
        return 1e9;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kMicrosecond:
        return 1e3;
      default:
        return 1;
    }
  }

  Summary summary_;
};

}  // namespace bench
