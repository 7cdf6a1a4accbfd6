#include "PastAllowanceSetup.h"

#include <cstring>

#include "AnsweredQueries.h"
#include "BenchPlatform.h"
#include "HookCall.h"
#include "ThinHost.h"
#include "hostsim/HostSim.h"
#include "options/OptionNames.h"
#include "protocol/SenderBindings.h"

namespace bench {

namespace {

// A source's whole burst of 10 refills in 10 s at 1 a second; past that any
// source may be replaced in the source table.
inline constexpr uint32_t kFullRefillMilliseconds = 10000;
// Datagrams of each hostile source before the measurement: past its burst.
inline constexpr int kWarmUpRounds = 12;
inline constexpr uint16_t kPlayerPort = 5100;
inline constexpr uint16_t kHostilePort = 6000;
inline constexpr uint32_t kPlayerNetwork = 0x0A000000u;   // 10.0.0.0
inline constexpr uint32_t kHostileNetwork = 0xC6120000u;  // 198.18.0.0

HookCall g_call;

using Bytes = std::vector<uint8_t>;

void AppendString(Bytes& datagram, const char* text) {
  datagram.insert(datagram.end(), text, text + std::strlen(text) + 1);
}

void AppendU32(Bytes& datagram, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) datagram.push_back(static_cast<uint8_t>(value >> shift));
}

Bytes Request(uint8_t type, uint32_t playerId) {
  Bytes datagram = ExtPacketOf(type);
  AppendU32(datagram, playerId);
  return datagram;
}

// The stranger names the player of the walk bound last, whose binding the
// table holds at its end (but for the reference row, which names the one
// bound first).
Bytes HostileDatagram(Hostile kind, uint32_t players) {
  char somebody[16];
  PlayerName(players - 1, somebody);
  const uint32_t playerId = kFirstObjectId + players - 1;
  Bytes datagram;
  switch (kind) {
    case Hostile::StatusQuery:
      return ExtPacketOf(3);
    case Hostile::FindPlayerNobody:
      return ExtPacketOf(4, "Nobody");
    case Hostile::FindPlayerSomebody:
      return ExtPacketOf(4, somebody);
    case Hostile::TextForPlayer:
      datagram = ExtPacketOf(8, somebody);
      AppendString(datagram, "hello");
      return datagram;
    case Hostile::RollRequest:
      datagram = Request(0, playerId);
      datagram.push_back(0x11);  // forward, from a key: a roll for either side
      return datagram;
    case Hostile::RollRequestFirstBound:
      datagram = Request(0, kFirstObjectId);
      datagram.push_back(0x11);
      return datagram;
    case Hostile::TrapRequest:
      return Request(9, playerId);
  }
  return datagram;
}

Source SourceAt(uint32_t ipv4, uint16_t port) {
  Source source;
  Ipv4Address(ipv4, port, source.address);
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

// Every player bound to its own source by a trap request of its own, in
// walk order, each after a whole refill so that the source table takes
// every new source; true when every binding holds.
bool BindEveryPlayer(uint32_t players) {
  for (uint32_t i = 0; i < players; ++i) {
    const Bytes request = Request(9, kFirstObjectId + i);
    const Source source = PlayerSource(i);
    SetStandInDatagram(request.data(), static_cast<uint32_t>(request.size()), source.address);
    AdvanceClock(kFullRefillMilliseconds);
    g_call.Receive(kPastAllowanceSocket);
  }
  for (uint32_t i = 0; i < players; ++i) {
    if (!IsBoundSender(kFirstObjectId + i, SenderOf(PlayerSource(i)))) return false;
  }
  return true;
}

// Each hostile source sends the datagram kWarmUpRounds times, the sources
// in turn, with the clock still.
void SpendAllowances(const Bytes& datagram, const std::vector<Source>& sources) {
  SetStandInDatagram(datagram.data(), static_cast<uint32_t>(datagram.size()), sources[0].address);
  for (int round = 0; round < kWarmUpRounds; ++round) {
    for (const Source& source : sources) {
      SetStandInSource(source.address);
      g_call.Receive(kPastAllowanceSocket);
    }
  }
  SetStandInSource(sources[0].address);
}

// What a datagram reached beyond the allowance; null when nothing.
const char* WhatWasActedOn(hostsim::HostSimulator& sim) {
  if (StandInSends().count != 0) return "a datagram past its allowance was answered or relayed";
  if (!sim.Calls().empty()) return "a datagram past its allowance called the host (a roll, a trap, a text)";
  if (ThinHostCallCounts().walks != 0) return "a datagram past its allowance began a player walk";
  if (ThinHostCallCounts().objectLookups != 0) return "a datagram past its allowance looked up an object";
  return nullptr;
}

}  // namespace

const char* NameOf(Hostile kind) {
  switch (kind) {
    case Hostile::StatusQuery:
      return "StatusQuery";
    case Hostile::FindPlayerNobody:
      return "FindPlayerNobody";
    case Hostile::FindPlayerSomebody:
      return "FindPlayerSomebody";
    case Hostile::TextForPlayer:
      return "TextForPlayer";
    case Hostile::RollRequest:
      return "RollRequest";
    case Hostile::RollRequestFirstBound:
      return "RollRequestFirstBound";
    case Hostile::TrapRequest:
      return "TrapRequest";
  }
  return "";
}

std::vector<Source> HostileSources(uint32_t count) {
  std::vector<Source> sources;
  for (uint32_t i = 0; i < count; ++i) sources.push_back(SourceAt(kHostileNetwork + 1 + i, kHostilePort));
  return sources;
}

const char* StartPastAllowance(Hostile kind, uint32_t players, const std::vector<Source>& sources) {
  hostsim::HostSimulator& sim = StartThinHost(players);
  if (!ModuleReadsSetClock()) return "the module does not read the benchmark's clock";
  if (sources.empty()) return "no hostile source";
  sim.Write<uint32_t>(hostsim::Var::OptionFlags, OptionBit::ExtensionMessages | OptionBit::MouseKeyboardRoll);
  sim.Write<uint32_t>(hostsim::Var::RecvfromSlot, AddressOfHook());
  SetStandInSend(true);
  if (!BindEveryPlayer(players)) {
    SetStandInSend(false);
    return "a player could not be bound to its own source";
  }
  AdvanceClock(kFullRefillMilliseconds);  // every allowance whole, then spent
  SpendAllowances(HostileDatagram(kind, players), sources);
  sim.ClearCalls();
  ResetStandInSends();
  ResetThinHostCallCounts();
  return nullptr;
}

const char* FinishPastAllowance() {
  const char* actedOn = WhatWasActedOn(hostsim::HostSimulator::Get());
  SetStandInSend(false);
  return actedOn;
}

}  // namespace bench
