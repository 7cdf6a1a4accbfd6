// Hostile datagrams past their allowance on a full server: 256 players of a
// thin host, each bound to a source of its own as when every player has
// made a request, and a stranger, from one address or from 300 addresses in
// turn, sending the same request over and over with the clock held still.
// The stranger's burst (and, for the queries, all sources' burst) is spent
// before the measurement, so every measured datagram takes the path of a
// request refused at the allowance: ns per datagram from the hook's entry
// with the stand-in receive to the hook's return. A row fails when anything
// of a measured datagram reached past the allowance: a reply or relay sent,
// a host function called (a roll, a trap, a text shown), a player walk or
// an object lookup begun.
#include "PastAllowanceRows.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "BenchPlatform.h"
#include "ThinHost.h"
#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "options/OptionNames.h"
#include "protocol/ReceiveHook.h"
#include "protocol/SenderBindings.h"

namespace {

inline constexpr uint32_t kPlayers = 256;
inline constexpr uint32_t kRotatingSources = 300;
inline constexpr double kTargetNanoseconds = 150;
// A source's whole burst of 10 refills in 10 s at 1 a second; past that any
// source may be replaced in the source table.
inline constexpr uint32_t kFullRefillMilliseconds = 10000;
// Datagrams of each hostile source before the measurement: past its burst.
inline constexpr int kWarmUpRounds = 12;
inline constexpr uint16_t kPlayerPort = 5100;
inline constexpr uint16_t kHostilePort = 6000;
inline constexpr uint32_t kPlayerNetwork = 0x0A000000u;   // 10.0.0.0
inline constexpr uint32_t kHostileNetwork = 0xC6120000u;  // 198.18.0.0
inline constexpr uint32_t kSocket = 3;

enum class Hostile {
  StatusQuery,
  FindPlayerNobody,
  FindPlayerSomebody,
  TextForPlayer,
  RollRequest,
  RollRequestFirstBound,
  TrapRequest
};

struct HostileRow {
  Hostile kind;
  const char* name;   // the row's name after PastAllowance/
  const char* label;  // in the table of figures
  double target;      // ns a datagram; 0 for a row shown for reference
};

const HostileRow kRows[] = {
    {Hostile::StatusQuery, "StatusQuery", "StatusQuery", kTargetNanoseconds},
    {Hostile::FindPlayerNobody, "FindPlayerNobody", "FindPlayer, a name nobody has", kTargetNanoseconds},
    {Hostile::FindPlayerSomebody, "FindPlayerSomebody", "FindPlayer, a name somebody has",
     kTargetNanoseconds},
    {Hostile::TextForPlayer, "TextForPlayer", "TextForPlayer to a player", kTargetNanoseconds},
    {Hostile::RollRequest, "RollRequest", "RollRequest, unbound source", kTargetNanoseconds},
    {Hostile::TrapRequest, "TrapRequest", "TrapRequest, unbound source", kTargetNanoseconds},
    // The same refusal with the named player's binding first in the table:
    // beside the row above, what finding the binding of the player bound
    // last costs.
    {Hostile::RollRequestFirstBound, "RollRequestFirstBound", "RollRequest, player bound first", 0},
};

struct Source {
  uint8_t address[16];
};

struct HookCall {
  uint8_t buffer[65536];
  uint8_t from[16];

  int32_t Receive() {
    int32_t fromLength = sizeof from;
    return hostsim::ReceiveThroughSlot(kSocket, buffer, sizeof buffer, 0, from, &fromLength);
  }
};

HookCall g_call;

using Bytes = std::vector<uint8_t>;

Bytes Header(uint8_t type) { return {0x3A, 0xF1, type, 0x00}; }

void AppendString(Bytes& datagram, const char* text) {
  datagram.insert(datagram.end(), text, text + std::strlen(text) + 1);
}

void AppendU32(Bytes& datagram, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) datagram.push_back(static_cast<uint8_t>(value >> shift));
}

Bytes Request(uint8_t type, uint32_t playerId) {
  Bytes datagram = Header(type);
  AppendU32(datagram, playerId);
  return datagram;
}

// The stranger names the player of the walk bound last, whose binding the
// table holds at its end (but for the reference row, which names the one
// bound first).
Bytes HostileDatagram(Hostile kind, uint32_t players) {
  char somebody[16];
  bench::PlayerName(players - 1, somebody);
  const uint32_t playerId = bench::kFirstObjectId + players - 1;
  Bytes datagram;
  switch (kind) {
    case Hostile::StatusQuery:
      return Header(3);
    case Hostile::FindPlayerNobody:
      datagram = Header(4);
      AppendString(datagram, "Nobody");
      return datagram;
    case Hostile::FindPlayerSomebody:
      datagram = Header(4);
      AppendString(datagram, somebody);
      return datagram;
    case Hostile::TextForPlayer:
      datagram = Header(8);
      AppendString(datagram, somebody);
      AppendString(datagram, "hello");
      return datagram;
    case Hostile::RollRequest:
      datagram = Request(0, playerId);
      datagram.push_back(0x11);  // forward, from a key: a roll for either side
      return datagram;
    case Hostile::RollRequestFirstBound:
      datagram = Request(0, bench::kFirstObjectId);
      datagram.push_back(0x11);
      return datagram;
    case Hostile::TrapRequest:
      return Request(9, playerId);
  }
  return datagram;
}

Source SourceAt(uint32_t ipv4, uint16_t port) {
  Source source;
  bench::Ipv4Address(ipv4, port, source.address);
  return source;
}

// The source as the module keeps it: port and address as the socket
// address carries them.
SenderAddress SenderOf(const Source& source) {
  SenderAddress sender{};
  std::memcpy(&sender.port, source.address + 2, sizeof sender.port);
  std::memcpy(&sender.address, source.address + 4, sizeof sender.address);
  return sender;
}

Source PlayerSource(uint32_t index) { return SourceAt(kPlayerNetwork + 1 + index, kPlayerPort); }

std::vector<Source> HostileSources(uint32_t count) {
  std::vector<Source> sources;
  for (uint32_t i = 0; i < count; ++i) sources.push_back(SourceAt(kHostileNetwork + 1 + i, kHostilePort));
  return sources;
}

// Every player bound to its own source by a trap request of its own, in
// walk order, each after a whole refill so that the source table takes
// every new source; true when every binding holds.
bool BindEveryPlayer(uint32_t players) {
  for (uint32_t i = 0; i < players; ++i) {
    const Bytes request = Request(9, bench::kFirstObjectId + i);
    const Source source = PlayerSource(i);
    bench::SetStandInDatagram(request.data(), static_cast<uint32_t>(request.size()), source.address);
    bench::AdvanceClock(kFullRefillMilliseconds);
    g_call.Receive();
  }
  for (uint32_t i = 0; i < players; ++i) {
    if (!IsBoundSender(bench::kFirstObjectId + i, SenderOf(PlayerSource(i)))) return false;
  }
  return true;
}

// Each hostile source sends the datagram kWarmUpRounds times, the sources
// in turn, with the clock still.
void SpendAllowances(const Bytes& datagram, const std::vector<Source>& sources) {
  bench::SetStandInDatagram(datagram.data(), static_cast<uint32_t>(datagram.size()), sources[0].address);
  for (int round = 0; round < kWarmUpRounds; ++round) {
    for (const Source& source : sources) {
      bench::SetStandInSource(source.address);
      g_call.Receive();
    }
  }
}

// What a measured datagram reached beyond the allowance; null when nothing.
const char* WhatWasActedOn(hostsim::HostSimulator& sim) {
  if (bench::StandInSends().count != 0) return "a datagram past its allowance was answered or relayed";
  if (!sim.Calls().empty()) return "a datagram past its allowance called the host (a roll, a trap, a text)";
  if (bench::ThinHostCallCounts().walks != 0) return "a datagram past its allowance began a player walk";
  if (bench::ThinHostCallCounts().objectLookups != 0)
    return "a datagram past its allowance looked up an object";
  return nullptr;
}

// range(0) players, range(1) hostile sources sending in turn.
void PastAllowance(benchmark::State& state, Hostile kind) {
  const auto players = static_cast<uint32_t>(state.range(0));
  const auto sourceCount = static_cast<uint32_t>(state.range(1));
  hostsim::HostSimulator& sim = bench::StartThinHost(players);
  if (!bench::ModuleReadsSetClock()) {
    state.SkipWithError("the module does not read the benchmark's clock");
    return;
  }
  sim.Write<uint32_t>(hostsim::Var::OptionFlags, OptionBit::ExtensionMessages | OptionBit::MouseKeyboardRoll);
  sim.Write<uint32_t>(hostsim::Var::RecvfromSlot,
                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ReceiveHook)));
  bench::SetStandInSend(true);
  if (!BindEveryPlayer(players)) {
    bench::SetStandInSend(false);
    state.SkipWithError("a player could not be bound to its own source");
    return;
  }
  const Bytes datagram = HostileDatagram(kind, players);
  const std::vector<Source> sources = HostileSources(sourceCount);
  bench::AdvanceClock(kFullRefillMilliseconds);  // every allowance whole, then spent
  SpendAllowances(datagram, sources);
  sim.ClearCalls();
  bench::ResetStandInSends();
  bench::ResetThinHostCallCounts();
  size_t next = 0;
  for (auto _ : state) {
    bench::SetStandInSource(sources[next].address);
    if (++next == sources.size()) next = 0;
    benchmark::DoNotOptimize(g_call.Receive());
  }
  const char* actedOn = WhatWasActedOn(sim);
  bench::SetStandInSend(false);
  if (actedOn != nullptr) state.SkipWithError(actedOn);
  state.counters["players"] = players;
  state.counters["sources"] = sourceCount;
}

std::string RowName(const HostileRow& row, uint32_t sources) {
  return std::string("PastAllowance/") + row.name + "/" + std::to_string(kPlayers) + "/" +
         std::to_string(sources);
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const HostileRow& row : kRows) {
    const Hostile kind = row.kind;
    benchmark::RegisterBenchmark((std::string("PastAllowance/") + row.name).c_str(),
                                 [kind](benchmark::State& state) { PastAllowance(state, kind); })
        ->Args({kPlayers, 1})
        ->Args({kPlayers, kRotatingSources})
        ->Repetitions(5);
  }
  return true;
}();

}  // namespace

namespace bench {

void PrintPastAllowanceFigures(Summary& summary) {
  summary.Heading("hostile datagrams past their allowance, 256 players bound, thin host (ns per datagram)");
  for (const HostileRow& row : kRows) {
    for (uint32_t sources : {1u, kRotatingSources}) {
      const std::string label = std::string(row.label) +
                                (sources == 1 ? ", 1 source" : ", " + std::to_string(sources) + " sources");
      summary.Median(RowName(row, sources), label.c_str(), row.target);
    }
  }
}

}  // namespace bench
