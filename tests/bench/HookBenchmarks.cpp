// What the module costs the host on its hot paths, against the simulated
// host: the receive hook's pass-through of an ordinary datagram, the work of
// a status query and a player lookup as the roster grows, and the notice
// entry. After the runs a short table compares the figures with their
// targets.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "module/NoticeEntry.h"
#include "protocol/ExtPacket.h"
#include "protocol/ReceiveHook.h"
#include "protocol/Roster.h"
#include "protocol/StatusRecord.h"

using hostsim::HostSimulator;

namespace {

inline constexpr int kBatch = 32;
inline constexpr size_t kDatagramSize = 64;

uint32_t AddressOfHook() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ReceiveHook)); }

// Receives count datagrams through whatever the host's slot holds, as the
// host does; the seconds it took.
double ReceiveBatch(HostSimulator& sim, uint32_t slotTarget, uint32_t socket, int count, bool* allCame) {
  sim.Write<uint32_t>(hostsim::Var::RecvfromSlot, slotTarget);
  uint8_t buffer[1024];
  uint8_t from[16];
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    int32_t fromLength = sizeof from;
    const int32_t received = hostsim::ReceiveThroughSlot(socket, buffer, sizeof buffer, 0, from, &fromLength);
    if (received != static_cast<int32_t>(kDatagramSize)) *allCame = false;
  }
  const auto stop = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(buffer);
  return std::chrono::duration<double>(stop - start).count();
}

// The same ordinary datagrams queued on one loopback socket, read alternately
// by the platform's recvfrom in the slot (as before attach) and by the hook
// in the slot, in batches whose order swaps every round.
void PassThrough(benchmark::State& state) {
  HostSimulator& sim = HostSimulator::Start();
  hostsim::Loopback loopback;
  if (!hostsim::OpenLoopback(&loopback, 2)) {
    state.SkipWithError("no loopback sockets");
    return;
  }
  uint8_t datagram[kDatagramSize];
  for (size_t i = 0; i < sizeof datagram; ++i) datagram[i] = static_cast<uint8_t>(0x40 + i);
  const uint32_t platform = HostSimulator::PlatformRecvfromAddress();
  const uint32_t hook = AddressOfHook();
  double directSeconds = 0;
  double hookSeconds = 0;
  bool hookFirst = false;
  bool allCame = true;
  for (auto _ : state) {
    for (int i = 0; i < 2 * kBatch; ++i) hostsim::SendToReceiver(loopback, datagram, sizeof datagram);
    double direct = 0;
    double hooked = 0;
    if (hookFirst) {
      hooked = ReceiveBatch(sim, hook, loopback.receiver, kBatch, &allCame);
      direct = ReceiveBatch(sim, platform, loopback.receiver, kBatch, &allCame);
    } else {
      direct = ReceiveBatch(sim, platform, loopback.receiver, kBatch, &allCame);
      hooked = ReceiveBatch(sim, hook, loopback.receiver, kBatch, &allCame);
    }
    hookFirst = !hookFirst;
    directSeconds += direct;
    hookSeconds += hooked;
    state.SetIterationTime(direct + hooked);
  }
  hostsim::CloseLoopback(&loopback);
  if (!allCame) state.SkipWithError("a datagram did not arrive whole");
  const double datagrams = static_cast<double>(state.iterations()) * kBatch;
  state.counters["direct_ns"] = directSeconds / datagrams * 1e9;
  state.counters["hook_ns"] = hookSeconds / datagrams * 1e9;
  state.counters["ratio"] = directSeconds > 0 ? hookSeconds / directSeconds : 0;
}
BENCHMARK(PassThrough)->UseManualTime()->MinTime(2.0);

// The work of a status query below the reply limiter: the roster snapshot
// into a fresh roster and the status record (no reply is sent).
void StatusQueryWork(benchmark::State& state) {
  const auto players = static_cast<uint32_t>(state.range(0));
  HostSimulator& sim = bench::StartServerWithPlayers(players);
  uint8_t status[kStatusRecordSize] = {};
  for (auto _ : state) {
    Roster roster;
    const uint32_t entries = SnapshotRoster(roster);
    BuildStatusRecord(status);
    benchmark::DoNotOptimize(entries);
    benchmark::DoNotOptimize(status);
    sim.ClearCalls();
    if (entries != players) state.SkipWithError("the roster missed players");
  }
}
BENCHMARK(StatusQueryWork)->Arg(1)->Arg(16)->Arg(64)->Arg(256);

// A player lookup whose name is the last of the walk.
void FindPlayerLast(benchmark::State& state) {
  const auto players = static_cast<uint32_t>(state.range(0));
  HostSimulator& sim = bench::StartServerWithPlayers(players);
  RosterEntry wanted{};
  bench::PlayerName(players - 1, wanted.name);
  for (auto _ : state) {
    RosterEntry lookup = wanted;
    const uint8_t found = FindPlayerByName(lookup);
    benchmark::DoNotOptimize(lookup);
    sim.ClearCalls();
    if (found == 0) state.SkipWithError("the last player was not found");
  }
}
BENCHMARK(FindPlayerLast)->Arg(64)->Arg(256);

// The notice entry with a code it answers at once (258), and with one it
// does not handle.
void NoticeDispatch(benchmark::State& state) {
  HostSimulator::Start();
  const auto code = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(OnLibraryNotice(code, 0, 0, 0));
}
BENCHMARK(NoticeDispatch)->Arg(258)->Arg(300);

// Notice 261 with the host's status as the previous notice saw it (range 0),
// and with a status variable changed before every notice (range 1).
void StatusNotice(benchmark::State& state) {
  HostSimulator& sim = bench::StartServerWithPlayers(1);
  const bool changing = state.range(0) != 0;
  uint16_t value = 0;
  OnLibraryNotice(261, 0, 0, 0);
  for (auto _ : state) {
    if (changing) sim.Write<uint16_t>(0x62F0B6, ++value);
    benchmark::DoNotOptimize(OnLibraryNotice(261, 0, 0, 0));
    sim.ClearCalls();
  }
}
BENCHMARK(StatusNotice)->Arg(0)->Arg(1);

// The console output, and the figures it keeps for the table.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) failed_ = true;
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      Figure& figure = figures_[run.benchmark_name()];
      figure.nanoseconds = run.GetAdjustedRealTime() * NanosecondsPer(run.time_unit);
      for (const auto& counter : run.counters) figure.counters[counter.first] = counter.second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The table; false when a run failed.
  bool PrintSummary() const {
    std::printf("\n%-52s %12s  %s\n", "Figure", "Measured", "Target");
    const Figure* pass = Find("PassThrough/min_time:2.000/manual_time");
    if (pass != nullptr) {
      Row("recvfrom, direct (ns per datagram)", Counter(*pass, "direct_ns"), "");
      Row("recvfrom through the hook (ns per datagram)", Counter(*pass, "hook_ns"), "");
      Row("pass-through ratio, hook / direct", Counter(*pass, "ratio"), "at most 1.02", "%12.4f");
    }
    const uint32_t players[] = {1, 16, 64, 256};
    for (uint32_t n : players) {
      const std::string name = "StatusQueryWork/" + std::to_string(n);
      if (const Figure* figure = Find(name))
        Row(("StatusQuery work, " + std::to_string(n) + " players (ns)").c_str(), figure->nanoseconds, "");
    }
    const Figure* s64 = Find("StatusQueryWork/64");
    const Figure* s256 = Find("StatusQueryWork/256");
    if (s64 != nullptr && s256 != nullptr)
      Row("StatusQuery work, 256 / 64 players", s256->nanoseconds / s64->nanoseconds, "at most 4.5",
          "%12.2f");
    const Figure* f64 = Find("FindPlayerLast/64");
    const Figure* f256 = Find("FindPlayerLast/256");
    if (f64 != nullptr) Row("FindPlayer, last of 64 players (ns)", f64->nanoseconds, "");
    if (f256 != nullptr) Row("FindPlayer, last of 256 players (ns)", f256->nanoseconds, "");
    if (f64 != nullptr && f256 != nullptr)
      Row("FindPlayer, 256 / 64 players", f256->nanoseconds / f64->nanoseconds, "at most 4.5", "%12.2f");
    if (const Figure* figure = Find("NoticeDispatch/258")) Row("notice 258 (ns)", figure->nanoseconds, "");
    if (const Figure* figure = Find("NoticeDispatch/300"))
      Row("unhandled notice 300 (ns)", figure->nanoseconds, "");
    if (const Figure* figure = Find("StatusNotice/0"))
      Row("notice 261, status unchanged (ns)", figure->nanoseconds, "");
    if (const Figure* figure = Find("StatusNotice/1"))
      Row("notice 261, status changed (ns)", figure->nanoseconds, "");
    return !failed_;
  }

 private:
  struct Figure {
    double nanoseconds = 0;
    std::map<std::string, double> counters;
  };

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

  const Figure* Find(const std::string& name) const {
    auto found = figures_.find(name);
    return found == figures_.end() ? nullptr : &found->second;
  }

  static double Counter(const Figure& figure, const std::string& name) {
    auto found = figure.counters.find(name);
    return found == figure.counters.end() ? 0 : found->second;
  }

  static void Row(const char* what, double value, const char* target, const char* format = "%12.1f") {
    std::printf("%-52s ", what);
    std::printf(format, value);
    std::printf("  %s\n", target);
  }

  std::map<std::string, Figure> figures_;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool ok = reporter.PrintSummary();
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
