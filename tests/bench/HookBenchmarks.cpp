// What the module costs the host on its hot paths, against the simulated
// host: the receive hook's pass-through of an ordinary datagram on a real
// socket, in rounds that read with the platform's recvfrom, a bare
// forwarding entry, the same returning by a jump and the hook in turn, and
// the notice entry. After the runs a table gives the figures with their
// targets; the program fails when the hook over the bare entry of the same
// rounds misses its target. (The module's own cost of the queries,
// against a thin host, is korvane_module_benchmarks.)
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "BenchSummary.h"
#include "ForwardReceive.h"
#include "HookCall.h"
#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "module/NoticeEntry.h"

using hostsim::HostSimulator;

namespace {

inline constexpr int kBatch = 32;
inline constexpr int kRounds = 7;
// The hook against the bare entry of the same rounds: the hook's count and
// magic test are all that may cost.
inline constexpr double kHookOverBareTarget = 1.005;
inline constexpr size_t kDatagramSize = 64;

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

// What the slot holds in turn within every round: the platform's recvfrom
// (as before attach), the bare forwarding entry, the same returning by a
// jump, and the hook.
enum SlotEntry { kDirect, kBare, kJumping, kHook, kSlotEntries };

uint32_t AddressInSlot(int entry) {
  switch (entry) {
    case kDirect:
      return HostSimulator::PlatformRecvfromAddress();
    case kBare:
      return bench::AddressOfForwarder();
    case kJumping:
      return bench::AddressOfJumpingForwarder();
    default:
      return bench::AddressOfHook();
  }
}

// The same ordinary datagrams queued on one loopback socket, read by each
// slot entry in turn, a batch each, the order rotating every time, so that
// the hook and the bare entry are measured in the same rounds and their
// ratio is a pair's. One round per repetition.
void PassThrough(benchmark::State& state) {
  HostSimulator& sim = HostSimulator::Start();
  hostsim::Loopback loopback;
  if (!hostsim::OpenLoopback(&loopback, 2)) {
    state.SkipWithError("no loopback sockets");
    return;
  }
  uint8_t datagram[kDatagramSize];
  for (size_t i = 0; i < sizeof datagram; ++i) datagram[i] = static_cast<uint8_t>(0x40 + i);
  // Totals for the times a datagram; each pass of the four batches also
  // gives the hook over the bare entry, and a round's figure of that is the
  // median of its passes', so that a pass that another process interrupted
  // moves it no more than any other.
  double seconds[kSlotEntries] = {};
  std::vector<double> hookOverBare;
  int first = 0;
  bool allCame = true;
  for (auto _ : state) {
    for (int i = 0; i < kSlotEntries * kBatch; ++i) hostsim::SendToReceiver(loopback, datagram, sizeof datagram);
    double pass[kSlotEntries] = {};
    double round = 0;
    for (int k = 0; k < kSlotEntries; ++k) {
      const int entry = (first + k) % kSlotEntries;
      pass[entry] = ReceiveBatch(sim, AddressInSlot(entry), loopback.receiver, kBatch, &allCame);
      seconds[entry] += pass[entry];
      round += pass[entry];
    }
    first = (first + 1) % kSlotEntries;
    if (pass[kBare] > 0) hookOverBare.push_back(pass[kHook] / pass[kBare]);
    state.SetIterationTime(round);
  }
  hostsim::CloseLoopback(&loopback);
  if (!allCame) state.SkipWithError("a datagram did not arrive whole");
  const double datagrams = static_cast<double>(state.iterations()) * kBatch;
  state.counters["direct_ns"] = seconds[kDirect] / datagrams * 1e9;
  state.counters["hook_ns"] = seconds[kHook] / datagrams * 1e9;
  const double direct = seconds[kDirect] > 0 ? seconds[kDirect] : 1;
  state.counters["ratio"] = seconds[kHook] / direct;
  state.counters["bare_ratio"] = seconds[kBare] / direct;
  state.counters["jump_ratio"] = seconds[kJumping] / direct;
  state.counters["hook_over_bare"] = hookOverBare.empty() ? 0 : bench::MedianOf(hookOverBare);
  state.counters["hook_over_bare_totals"] = seconds[kBare] > 0 ? seconds[kHook] / seconds[kBare] : 0;
}
BENCHMARK(PassThrough)->UseManualTime()->MinTime(2.0)->Repetitions(kRounds);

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
  HostSimulator& sim = HostSimulator::Start();
  sim.SetServer(true);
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

void PrintFigures(bench::Summary& summary) {
  summary.Rounds("PassThrough", "direct_ns", "recvfrom, direct (ns per datagram)", 0, "%.1f");
  summary.Rounds("PassThrough", "hook_ns", "recvfrom through the hook (ns per datagram)", 0, "%.1f");
  summary.Rounds("PassThrough", "ratio", "pass-through ratio, hook / direct", 0);
  summary.Rounds("PassThrough", "hook_over_bare", "the hook / a bare forwarding entry, same rounds",
                 kHookOverBareTarget);
  summary.Rounds("PassThrough", "hook_over_bare_totals", "the same as the ratio of the rounds' totals", 0);
  summary.Rounds("PassThrough", "bare_ratio", "a bare forwarding entry / direct: a call level here", 0);
  summary.Rounds("PassThrough", "jump_ratio", "the same entry returning by an indirect jump / direct", 0);
  summary.Heading("notices (ns)");
  summary.Median("NoticeDispatch/258", "notice 258");
  summary.Median("NoticeDispatch/300", "unhandled notice 300");
  summary.Median("StatusNotice/0", "notice 261, status unchanged");
  summary.Median("StatusNotice/1", "notice 261, status changed");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bench::Summary summary = reporter.TakeSummary();
  PrintFigures(summary);
  benchmark::Shutdown();
  return summary.Passed() ? 0 : 1;
}
