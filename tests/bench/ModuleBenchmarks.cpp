// The module's own cost, with the platform and the host reduced to what the
// module needs (BenchPlatform.h, ThinHost.h): what the receive hook adds to
// a receive that makes one system call and returns a fixed datagram, and
// the whole hook path of a status query and a player lookup as the roster
// grows, answered every time because the benchmark moves the module's clock
// on past each answer's refill. After the runs a table gives each figure
// with its target; the program fails when a target is missed.
//
// Every row drives the hook as the host does, through the host's slot,
// with a source address of its choosing (HookCall), a roster of any size
// (bench::StartThinHost) and the clock where it wants it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "AnsweredQueries.h"
#include "BenchPlatform.h"
#include "BenchSummary.h"
#include "ForwardReceive.h"
#include "HookCall.h"
#include "PastAllowanceRows.h"
#include "ThinHost.h"
#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "protocol/ExtPacket.h"

namespace {

using bench::AddressOfHook;
using bench::kRefillMilliseconds;

inline constexpr int kRounds = 7;
inline constexpr int kBatch = 64;
inline constexpr uint32_t kOrdinarySize = 64;

bench::HookCall g_call;

// The stand-in receive hands out datagram from source 127.0.0.source:port.
void QueueFrom(const std::vector<uint8_t>& datagram, uint8_t source, uint16_t port) {
  uint8_t address[16];
  bench::LoopbackAddress(source, port, address);
  bench::SetStandInDatagram(datagram.data(), static_cast<uint32_t>(datagram.size()), address);
}

// The seconds count receives through the slot holding slotTarget took.
double ReceiveBatch(hostsim::HostSimulator& sim, uint32_t slotTarget, int count, bool* allCame) {
  sim.Write<uint32_t>(hostsim::Var::RecvfromSlot, slotTarget);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (g_call.Receive(3) != static_cast<int32_t>(kOrdinarySize)) *allCame = false;
  }
  const auto stop = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(g_call.buffer);
  return std::chrono::duration<double>(stop - start).count();
}

// What an entry in the slot adds to the receive it calls: the stand-in,
// with one system call (range 1) or none (range 0), and a fixed ordinary
// datagram, read alternately with the stand-in itself in the slot and with
// the entry in the slot, in batches whose order swaps every time. One round
// per repetition.
void MeasureOverStandIn(benchmark::State& state, uint32_t entry) {
  hostsim::HostSimulator& sim = hostsim::HostSimulator::Start();
  std::vector<uint8_t> datagram(kOrdinarySize);
  for (uint32_t i = 0; i < kOrdinarySize; ++i) datagram[i] = static_cast<uint8_t>(0x40 + i);
  QueueFrom(datagram, 7, 4000);
  bench::SetStandInSystemCall(state.range(0) != 0);
  const uint32_t direct = hostsim::HostSimulator::PlatformRecvfromAddress();
  double directSeconds = 0;
  double entrySeconds = 0;
  bool entryFirst = false;
  bool allCame = true;
  for (auto _ : state) {
    double first = ReceiveBatch(sim, entryFirst ? entry : direct, kBatch, &allCame);
    double second = ReceiveBatch(sim, entryFirst ? direct : entry, kBatch, &allCame);
    directSeconds += entryFirst ? second : first;
    entrySeconds += entryFirst ? first : second;
    entryFirst = !entryFirst;
    state.SetIterationTime(first + second);
  }
  bench::SetStandInSystemCall(false);
  if (!allCame) state.SkipWithError("a receive did not give the whole datagram");
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  state.counters["direct_ns"] = directSeconds / calls * 1e9;
  state.counters["entry_ns"] = entrySeconds / calls * 1e9;
  state.counters["added_ns"] = (entrySeconds - directSeconds) / calls * 1e9;
}

void HookOverStandIn(benchmark::State& state) { MeasureOverStandIn(state, AddressOfHook()); }
BENCHMARK(HookOverStandIn)->Arg(1)->Arg(0)->UseManualTime()->MinTime(1.0)->Repetitions(kRounds);

void ForwarderOverStandIn(benchmark::State& state) { MeasureOverStandIn(state, bench::AddressOfForwarder()); }
BENCHMARK(ForwarderOverStandIn)->Arg(1)->UseManualTime()->MinTime(1.0)->Repetitions(kRounds);

void JumpingForwarderOverStandIn(benchmark::State& state) {
  MeasureOverStandIn(state, bench::AddressOfJumpingForwarder());
}
BENCHMARK(JumpingForwarderOverStandIn)->Arg(1)->UseManualTime()->MinTime(1.0)->Repetitions(kRounds);

// An answered query of a source through the hook, for a thin host of
// range(0) players, with the stand-in's receive and send (no system call):
// the module's whole path, from the hook's entry to the reply handed to
// sendto. Every call must be answered with a reply of the row's size.
void RunAnsweredQueries(benchmark::State& state, const bench::AnsweredQuery& query) {
  const auto players = static_cast<uint32_t>(state.range(0));
  if (const char* why = bench::StartAnsweredQueries(players, query)) {
    state.SkipWithError(why);
    return;
  }
  uint64_t calls = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench::ReceiveAnsweredQuery(g_call));
    ++calls;
  }
  if (const char* why = bench::FinishAnsweredQueries(calls, query)) state.SkipWithError(why);
  state.counters["players"] = static_cast<double>(players);
}

void StatusQuery(benchmark::State& state) {
  RunAnsweredQueries(state, bench::StatusQueryRow(static_cast<uint32_t>(state.range(0))));
}
BENCHMARK(StatusQuery)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Repetitions(5);

// A lookup of the last player of the walk.
void FindPlayer(benchmark::State& state) {
  RunAnsweredQueries(state, bench::FindLastPlayerRow(static_cast<uint32_t>(state.range(0))));
}
BENCHMARK(FindPlayer)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Repetitions(5);

// The whole hook path of an answered status query with the reply really
// sent: a UDP socket of the host's, the reply to a peer's socket on the
// loopback address. The peer's queue is emptied between batches, outside
// the measured time, and every reply must have arrived whole.
void StatusQueryWithSend(benchmark::State& state) {
  const auto players = static_cast<uint32_t>(state.range(0));
  hostsim::HostSimulator& sim = bench::StartThinHost(players);
  hostsim::Loopback loopback;  // receiver: the host's socket; sender: the peer
  if (!hostsim::OpenLoopback(&loopback, 9)) {
    state.SkipWithError("no loopback sockets");
    return;
  }
  sim.Write<uint32_t>(hostsim::Var::RecvfromSlot, AddressOfHook());
  const std::vector<uint8_t> query = bench::ExtPacketOf(3);
  bench::SetStandInDatagram(query.data(), static_cast<uint32_t>(query.size()), loopback.senderAddress);
  const uint32_t replySize = StatusReplySize(players);
  constexpr int kSendBatch = 4;  // replies that the peer's queue holds at once
  std::vector<uint8_t> reply(replySize + 1);
  uint64_t sent = 0;
  uint64_t arrived = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSendBatch; ++i) {
      bench::AdvanceClock(kRefillMilliseconds);
      benchmark::DoNotOptimize(g_call.Receive(loopback.receiver));
    }
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count() / kSendBatch);
    sent += kSendBatch;
    while (hostsim::ReceiveQueued(loopback.sender, reply.data(), reply.size()) ==
           static_cast<int32_t>(replySize))
      ++arrived;
  }
  hostsim::CloseLoopback(&loopback);
  if (arrived != sent) state.SkipWithError("a reply did not arrive whole");
  state.counters["players"] = static_cast<double>(players);
}
BENCHMARK(StatusQueryWithSend)->UseManualTime()->Arg(16)->Arg(256)->Repetitions(3);

void PrintFigures(bench::Summary& summary) {
  summary.Rounds("HookOverStandIn/1", "direct_ns", "stand-in receive with one system call, direct (ns)", 0,
                 "%.1f");
  summary.Rounds("HookOverStandIn/1", "added_ns",
                 "hook's added ns per receive, stand-in with one system call", 7.0, "%.2f");
  summary.Rounds("HookOverStandIn/0", "added_ns", "hook's added ns per receive, stand-in without one", 0,
                 "%.2f");
  summary.Rounds("ForwarderOverStandIn/1", "added_ns",
                 "a bare forwarding entry's added ns, stand-in with one system call", 0, "%.2f");
  summary.Rounds("JumpingForwarderOverStandIn/1", "added_ns",
                 "the same entry returning by an indirect jump, stand-in with one system call", 0, "%.2f");
  summary.Heading("whole hook path of an answered query, thin host (ns per query; ns per player)");
  const uint32_t players[] = {1, 16, 64, 256, 1024};
  for (const char* query : {"StatusQuery", "FindPlayer"}) {
    for (uint32_t n : players) {
      const std::string name = std::string(query) + "/" + std::to_string(n);
      const double perPlayerTarget = n >= 256 ? 12.0 : 0.0;
      summary.PerPlayer(name, n, (std::string(query) + ", " + std::to_string(n) + " players").c_str(),
                        perPlayerTarget);
    }
    summary.Ratio(std::string(query) + "/1024", std::string(query) + "/256",
                  (std::string(query) + ", 1024 / 256 players").c_str(), 4.2);
  }
  summary.Heading("status query with the reply sent on a loopback socket (ns per query)");
  for (uint32_t n : {16u, 256u})
    summary.Median("StatusQueryWithSend/" + std::to_string(n),
                   ("StatusQuery and its send, " + std::to_string(n) + " players").c_str());
  bench::PrintPastAllowanceFigures(summary);
}

}  // namespace

// --smoke: the rows' own checks decide, the targets do not (for a run
// under the sanitizers).
int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[argc - 1], "--smoke") == 0;
  if (smoke) --argc;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bench::Summary summary = reporter.TakeSummary();
  if (smoke) summary.IgnoreTargets();
  PrintFigures(summary);
  benchmark::Shutdown();
  return summary.Passed() ? 0 : 1;
}
