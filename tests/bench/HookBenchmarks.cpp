// What the module costs the host on its hot paths, against the simulated
// host: the receive hook's pass-through of an ordinary datagram on a real
// socket, in rounds, and the notice entry. After the runs a table gives the
// figures with their targets; the program fails when the pass-through
// ratio's median misses its target. (The module's own cost of the queries,
// against a thin host, is korvane_module_benchmarks.)
#include <benchmark/benchmark.h>

#include <chrono>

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
inline constexpr double kPassThroughTarget = 1.017;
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

// The same ordinary datagrams queued on one loopback socket, read alternately
// by the platform's recvfrom in the slot (as before attach) and by the hook
// in the slot, in batches whose order swaps every time. One round per
// repetition.
// Range 0: the hook in the slot; 1 to 3: the reference forwarding entries.
uint32_t AddressInSlot(int64_t range) {
  switch (range) {
    case 1:
      return bench::AddressOfForwarder();
    case 2:
      return bench::AddressOfJumpingForwarder();
    case 3:
      return bench::AddressOfDoubleForwarder();
    default:
      return bench::AddressOfHook();
  }
}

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
  const uint32_t hook = AddressInSlot(state.range(0));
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
BENCHMARK(PassThrough)->DenseRange(0, 3)->UseManualTime()->MinTime(1.0)->Repetitions(kRounds);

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
  summary.Rounds("PassThrough/0", "direct_ns", "recvfrom, direct (ns per datagram)", 0, "%.1f");
  summary.Rounds("PassThrough/0", "hook_ns", "recvfrom through the hook (ns per datagram)", 0, "%.1f");
  summary.Rounds("PassThrough/0", "ratio", "pass-through ratio, hook / direct", kPassThroughTarget);
  summary.Rounds("PassThrough/1", "ratio", "a bare forwarding entry / direct, same socket", 0);
  summary.Rounds("PassThrough/2", "ratio", "the same entry returning by an indirect jump / direct", 0);
  summary.Rounds("PassThrough/3", "ratio", "two forwarding levels / direct", 0);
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
