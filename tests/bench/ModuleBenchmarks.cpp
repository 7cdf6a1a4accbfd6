// The module's own cost, with the platform and the host reduced to what the
// module needs (BenchPlatform.h, ThinHost.h): what the receive hook adds to
// a receive that makes one system call and returns a fixed datagram, and
// the whole hook path of a status query and a player lookup as the roster
// grows, answered every time because the benchmark moves the module's clock
// on past each answer's refill, and their time a player against a
// reference walk of the same passes. After the runs a table gives each
// figure with its target; the program fails when a target is missed.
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
#include "host/HostBindings.h"
#include "host/HostRecords.h"
#include "module/ModuleAttach.h"
#include "protocol/ExtPacket.h"

namespace {

using bench::AddressOfHook;
using bench::kRefillMilliseconds;

inline constexpr int kRounds = 7;
inline constexpr int kBatch = 64;
inline constexpr uint32_t kOrdinarySize = 64;
// A player of an answered query with names below 0x80 against the reference
// walk of the same program.
inline constexpr double kOverReferenceTarget = 1.3;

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
// datagram, read by the stand-in itself in the slot, the bare forwarding
// entry, the same returning by a jump and the hook, a batch each in turn,
// the order rotating every time, so that the hook and the bare entry are
// measured in the same passes. One round per repetition.
enum SlotEntry { kDirect, kBare, kJumping, kHook, kSlotEntries };

uint32_t AddressInSlot(int entry) {
  switch (entry) {
    case kDirect:
      return hostsim::HostSimulator::PlatformRecvfromAddress();
    case kBare:
      return bench::AddressOfForwarder();
    case kJumping:
      return bench::AddressOfJumpingForwarder();
    default:
      return AddressOfHook();
  }
}

void EntriesOverStandIn(benchmark::State& state) {
  hostsim::HostSimulator& sim = hostsim::HostSimulator::Start();
  std::vector<uint8_t> datagram(kOrdinarySize);
  for (uint32_t i = 0; i < kOrdinarySize; ++i) datagram[i] = static_cast<uint8_t>(0x40 + i);
  QueueFrom(datagram, 7, 4000);
  bench::SetStandInSystemCall(state.range(0) != 0);
  // Each pass of the four batches gives one difference per pair; a round's
  // figure is the median of its passes', so that a pass that another
  // process interrupted moves it no more than any other.
  std::vector<double> added[kSlotEntries];
  std::vector<double> hookMinusBare;
  std::vector<double> direct;
  double hookSeconds = 0;
  double bareSeconds = 0;
  int first = 0;
  bool allCame = true;
  for (auto _ : state) {
    double seconds[kSlotEntries] = {};
    double round = 0;
    for (int k = 0; k < kSlotEntries; ++k) {
      const int entry = (first + k) % kSlotEntries;
      seconds[entry] = ReceiveBatch(sim, AddressInSlot(entry), kBatch, &allCame);
      round += seconds[entry];
    }
    first = (first + 1) % kSlotEntries;
    state.SetIterationTime(round);
    auto ns = [](double s) { return s / kBatch * 1e9; };
    direct.push_back(ns(seconds[kDirect]));
    for (int entry : {kBare, kJumping, kHook}) added[entry].push_back(ns(seconds[entry] - seconds[kDirect]));
    hookMinusBare.push_back(ns(seconds[kHook] - seconds[kBare]));
    hookSeconds += seconds[kHook];
    bareSeconds += seconds[kBare];
  }
  bench::SetStandInSystemCall(false);
  if (!allCame) state.SkipWithError("a receive did not give the whole datagram");
  if (direct.empty()) return;
  state.counters["direct_ns"] = bench::MedianOf(direct);
  state.counters["hook_added_ns"] = bench::MedianOf(added[kHook]);
  state.counters["bare_added_ns"] = bench::MedianOf(added[kBare]);
  state.counters["jump_added_ns"] = bench::MedianOf(added[kJumping]);
  state.counters["hook_minus_bare_ns"] = bench::MedianOf(hookMinusBare);
  state.counters["hook_minus_bare_totals_ns"] =
      (hookSeconds - bareSeconds) / (static_cast<double>(direct.size()) * kBatch) * 1e9;
}
BENCHMARK(EntriesOverStandIn)->Arg(1)->Arg(0)->UseManualTime()->MinTime(1.0)->Repetitions(kRounds);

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
  if (const char* why = bench::FinishAnsweredQueries(calls)) state.SkipWithError(why);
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

// The same with fifteen units of 0x80 and more in every name.
void StatusQueryNonAscii(benchmark::State& state) {
  RunAnsweredQueries(state, bench::StatusQueryRow(static_cast<uint32_t>(state.range(0)), bench::NameKind::NonAscii));
}
BENCHMARK(StatusQueryNonAscii)->Arg(256)->Arg(1024)->Repetitions(5);

void FindPlayerNonAscii(benchmark::State& state) {
  RunAnsweredQueries(state,
                     bench::FindLastPlayerRow(static_cast<uint32_t>(state.range(0)), bench::NameKind::NonAscii));
}
BENCHMARK(FindPlayerNonAscii)->Arg(256)->Arg(1024)->Repetitions(5);

// What a walk of the thin host's players costs at the least: the same host
// calls as the roster's, the same fields read, and 16 bytes of each name
// copied into an entry of its own, with no conversion. The module's time a
// player is judged against this one's.
void WalkForReference(std::vector<RosterEntry>& entries) {
  RosterEntry* entry = entries.data();
  for (uint8_t* player = HostFirstPlayer(); player != nullptr; player = HostNextPlayer(player), ++entry) {
    const uint8_t* object = HostObjectById(FieldAt<uint32_t>(player, PlayerField::ObjectId));
    entry->side = FieldAt<uint8_t>(player, PlayerField::Side);
    entry->objectByte = object == nullptr ? 0 : FieldAt<uint8_t>(object, ObjectField::Byte);
    std::memcpy(entry->name, player + PlayerField::Name, sizeof entry->name);
  }
  benchmark::DoNotOptimize(entries.data());
  benchmark::ClobberMemory();
}

// The walk rows and the reference walk in the same rounds. One thin host
// holds both kinds of names and cuts its walk after a row's players; each
// pass runs a batch of every row at 256 and at 1,024 players, in an order
// that rotates every pass. A row's ns a player is, for each pass, the
// difference of its two batches over 768 players, and its ratio to the
// reference that pass's ratio of the two differences; a round's figure is
// the median of its passes', so that a pass another process interrupted
// moves it no more than any other. One round per repetition.
enum class WalkKind { Status, Find, Reference };
struct WalkRow {
  const char* name;
  WalkKind kind;
  bench::NameKind names;
};
constexpr WalkRow kWalkRows[] = {
    {"StatusQuery", WalkKind::Status, bench::NameKind::Ascii},
    {"FindPlayer", WalkKind::Find, bench::NameKind::Ascii},
    {"StatusQueryNonAscii", WalkKind::Status, bench::NameKind::NonAscii},
    {"FindPlayerNonAscii", WalkKind::Find, bench::NameKind::NonAscii},
    {"ReferenceWalk", WalkKind::Reference, bench::NameKind::Ascii},
};
constexpr size_t kWalkRowCount = sizeof kWalkRows / sizeof kWalkRows[0];
constexpr size_t kReferenceRow = kWalkRowCount - 1;
constexpr uint32_t kWalkSizes[2] = {256, 1024};
constexpr int kWalkBatch = 8;

bench::AnsweredQuery QueryOf(const WalkRow& row, uint32_t players) {
  return row.kind == WalkKind::Status ? bench::StatusQueryRow(players, row.names)
                                      : bench::FindLastPlayerRow(players, row.names);
}

// The seconds of one batch of the row at players; null why when a query of
// it went unanswered.
double TimeWalkBatch(const WalkRow& row, uint32_t players, const bench::AnsweredQuery& query,
                     std::vector<RosterEntry>& entries, const char** why) {
  bench::WalkFirstPlayers(row.names, players);
  if (row.kind == WalkKind::Reference) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kWalkBatch; ++i) WalkForReference(entries);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (const char* queued = bench::QueueAnsweredQuery(query)) *why = queued;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kWalkBatch; ++i) benchmark::DoNotOptimize(bench::ReceiveAnsweredQuery(g_call));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (const char* unanswered = bench::CheckAnsweredQueries(kWalkBatch)) *why = unanswered;
  return seconds;
}

void PairedWalks(benchmark::State& state) {
  if (const char* why = bench::StartAnsweredQueriesOfBothKinds(kWalkSizes[1])) {
    state.SkipWithError(why);
    return;
  }
  std::vector<RosterEntry> entries(kWalkSizes[1]);
  std::vector<bench::AnsweredQuery> queries;
  for (const WalkRow& row : kWalkRows) {
    for (uint32_t players : kWalkSizes) queries.push_back(QueryOf(row, players));
  }
  constexpr size_t kBatches = 2 * kWalkRowCount;
  std::vector<double> perPlayer[kWalkRowCount];
  std::vector<double> overReference[kWalkRowCount];
  size_t first = 0;
  const char* why = nullptr;
  for (auto _ : state) {
    double seconds[kBatches] = {};
    double pass = 0;
    for (size_t k = 0; k < kBatches; ++k) {
      const size_t batch = (first + k) % kBatches;
      seconds[batch] = TimeWalkBatch(kWalkRows[batch / 2], kWalkSizes[batch % 2], queries[batch], entries, &why);
      pass += seconds[batch];
    }
    first = (first + 1) % kBatches;
    state.SetIterationTime(pass);
    double ns[kWalkRowCount];
    for (size_t row = 0; row < kWalkRowCount; ++row)
      ns[row] = (seconds[2 * row + 1] - seconds[2 * row]) / kWalkBatch / (kWalkSizes[1] - kWalkSizes[0]) * 1e9;
    for (size_t row = 0; row < kWalkRowCount; ++row) {
      perPlayer[row].push_back(ns[row]);
      if (ns[kReferenceRow] > 0) overReference[row].push_back(ns[row] / ns[kReferenceRow]);
    }
  }
  bench::WalkFirstPlayers(bench::NameKind::Ascii, kWalkSizes[1]);
  bench::SetStandInSend(false);
  bench::SetStandInCookieTaking(false);
  if (why != nullptr) return state.SkipWithError(why);
  if (perPlayer[0].empty()) return;
  for (size_t row = 0; row < kWalkRowCount; ++row) {
    state.counters[std::string(kWalkRows[row].name) + "_ns"] = bench::MedianOf(perPlayer[row]);
    if (!overReference[row].empty())
      state.counters[std::string(kWalkRows[row].name) + "_over_reference"] = bench::MedianOf(overReference[row]);
  }
}
BENCHMARK(PairedWalks)->UseManualTime()->MinTime(0.5)->Repetitions(kRounds);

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
  if (!AttachModule()) {
    state.SkipWithError("the module could not be attached");
    return;
  }
  sim.Write<uint32_t>(hostsim::Var::RecvfromSlot, AddressOfHook());
  // Validated, as a tool that sends the trailer is: its first query asks
  // for the cookie, and it takes each renewal that follows a reply.
  std::vector<uint8_t> query = bench::ProvenStatusQuery();
  const uint32_t replySize = StatusReplySize(players) + kEchoSize;
  std::vector<uint8_t> reply(replySize + 1);
  auto takeArrivals = [&] {
    uint64_t replies = 0;
    for (int32_t size; (size = hostsim::ReceiveQueued(loopback.sender, reply.data(), reply.size())) >= 0;) {
      if (size == static_cast<int32_t>(kChallengeSize) && reply[2] == 10) {
        std::copy(reply.begin() + 4, reply.begin() + 12, query.end() - 12);
        bench::SetStandInDatagram(query.data(), static_cast<uint32_t>(query.size()), loopback.senderAddress);
      } else if (size == static_cast<int32_t>(replySize)) {
        ++replies;
      }
    }
    return replies;
  };
  bench::SetStandInDatagram(query.data(), static_cast<uint32_t>(query.size()), loopback.senderAddress);
  bench::AdvanceClock(kRefillMilliseconds);
  g_call.Receive(loopback.receiver);
  takeArrivals();
  constexpr int kSendBatch = 4;  // replies that the peer's queue holds at once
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
    arrived += takeArrivals();
  }
  hostsim::CloseLoopback(&loopback);
  if (arrived != sent) state.SkipWithError("a reply did not arrive whole");
  state.counters["players"] = static_cast<double>(players);
}
BENCHMARK(StatusQueryWithSend)->UseManualTime()->Arg(16)->Arg(256)->Repetitions(3);

void PrintFigures(bench::Summary& summary) {
  summary.Rounds("EntriesOverStandIn/1", "direct_ns", "stand-in receive with one system call, direct (ns)", 0,
                 "%.1f");
  // No target: entries a few instructions apart step by 5 to 6 ns either
  // way after a system call with where their code lies, more than the
  // difference (docs/performance.md); the instruction counts judge the hook.
  summary.Rounds("EntriesOverStandIn/1", "hook_minus_bare_ns",
                 "the hook less a bare forwarding entry, same rounds, stand-in with one system call (ns)", 0,
                 "%.2f");
  summary.Rounds("EntriesOverStandIn/1", "hook_minus_bare_totals_ns", "the same from the rounds' totals (ns)", 0,
                 "%.2f");
  summary.Rounds("EntriesOverStandIn/1", "hook_added_ns", "hook's added ns, stand-in with one system call", 0,
                 "%.2f");
  summary.Rounds("EntriesOverStandIn/1", "bare_added_ns",
                 "a bare forwarding entry's added ns, the same: a call level here", 0, "%.2f");
  summary.Rounds("EntriesOverStandIn/1", "jump_added_ns",
                 "the same entry returning by an indirect jump, the same", 0, "%.2f");
  summary.Rounds("EntriesOverStandIn/0", "hook_added_ns", "hook's added ns, stand-in without a system call", 0,
                 "%.2f");
  summary.Heading("whole hook path of an answered query, thin host (ns per query; ns per player)");
  const uint32_t players[] = {1, 16, 64, 256, 1024};
  for (const char* query : {"StatusQuery", "FindPlayer"}) {
    for (uint32_t n : players) {
      const std::string name = std::string(query) + "/" + std::to_string(n);
      summary.PerPlayer(name, n, (std::string(query) + ", " + std::to_string(n) + " players").c_str(), 0);
    }
    summary.Ratio(std::string(query) + "/1024", std::string(query) + "/256",
                  (std::string(query) + ", 1024 / 256 players").c_str(), 0);
  }
  // A player's time from the difference of 1,024 and 256 players, so that
  // what a query costs whatever its roster drops out, against the reference
  // walk's of the same passes.
  summary.Heading("ns a player, (1024 - 256 players) / 768, and over the reference walk's, same passes");
  summary.Rounds("PairedWalks", "ReferenceWalk_ns", "reference walk: fields read, 16 name bytes copied (ns)", 0,
                 "%.2f");
  for (const WalkRow& row : kWalkRows) {
    if (row.kind == WalkKind::Reference) continue;
    const bool judged = row.names == bench::NameKind::Ascii;
    summary.Rounds("PairedWalks", std::string(row.name) + "_ns", (std::string(row.name) + " (ns)").c_str(), 0,
                   "%.2f");
    summary.Rounds("PairedWalks", std::string(row.name) + "_over_reference",
                   (std::string("  ") + row.name + " / reference walk").c_str(), judged ? kOverReferenceTarget : 0,
                   "%.3f");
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
