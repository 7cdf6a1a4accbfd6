#include "PastAllowanceSetup.h"

#include <array>
#include <cstring>

#include "AnsweredQueries.h"
#include "BenchPlatform.h"
#include "HookCall.h"
#include "ThinHost.h"
#include "hostsim/HostSim.h"
#include "options/OptionNames.h"
#include "platform/Platform.h"
#include "protocol/SenderBindings.h"

namespace bench {

namespace {

// A source's whole burst of 10 refills in 10 s at 1 a second; past that any
// source may be replaced in the source table.
inline constexpr uint32_t kFullRefillMilliseconds = 10000;
// Datagrams of each hostile source before the measurement: past its burst,
// and all of them together past the burst of 200 challenges.
inline constexpr uint32_t kWarmUpRounds = 12;
inline constexpr uint32_t kWarmUpDatagrams = 212;
// Challenges: past the two sets of each source (400 each) and past the
// 4,000 of all sources together.
inline constexpr uint32_t kChallengeWarmUpRounds = 801;
inline constexpr uint32_t kChallengeWarmUpDatagrams = 4001;

bool IsChallenged(Hostile kind) {
  return kind == Hostile::ZeroCookieStatusQuery || kind == Hostile::ForgedCookieStatusQuery ||
         kind == Hostile::ForgedCookieRollRequest;
}

// A roll or trap request with a trailer has its id looked up before any
// allowance is drawn, so that an id naming nobody spends nothing.
Hostile g_kind = Hostile::StatusQuery;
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

using Cookie = std::array<uint8_t, 8>;
inline constexpr Cookie kZeroCookie = {};
inline constexpr Cookie kForgedCookie = {0x5A, 0x11, 0xC3, 0x7E, 0x09, 0xB4, 0x62, 0xD8};
inline constexpr uint32_t kNonce = 0x600DF00D;

Bytes WithTrailer(Bytes datagram, const Cookie& cookie) {
  datagram.insert(datagram.end(), {0x4B, 0x56, 0x43, 0x31});
  datagram.insert(datagram.end(), cookie.begin(), cookie.end());
  AppendU32(datagram, kNonce);
  return datagram;
}

Bytes RollRequestFor(uint32_t playerId) {
  Bytes datagram = Request(0, playerId);
  datagram.push_back(0x11);  // forward, from a key: a roll for either side
  return datagram;
}

// The stranger names the player of the walk bound last, whose binding the
// table holds at its end (but for the reference row, which names the one
// bound first); so does that player's own source. cookie is the source's
// valid one, for the rows that have it.
Bytes HostileDatagram(Hostile kind, uint32_t players, const Cookie& cookie) {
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
    case Hostile::BoundRollRequest:
      return RollRequestFor(playerId);
    case Hostile::RollRequestFirstBound:
      return RollRequestFor(kFirstObjectId);
    case Hostile::TrapRequest:
      return Request(9, playerId);
    case Hostile::ZeroCookieStatusQuery:
      return WithTrailer(ExtPacketOf(3), kZeroCookie);
    case Hostile::ForgedCookieStatusQuery:
      return WithTrailer(ExtPacketOf(3), kForgedCookie);
    case Hostile::ForgedCookieRollRequest:
      return WithTrailer(RollRequestFor(playerId), kForgedCookie);
    case Hostile::ValidatedStatusQuery:
      return WithTrailer(ExtPacketOf(3), cookie);
    case Hostile::ValidatedBoundRollRequest:
      return WithTrailer(RollRequestFor(playerId), cookie);
  }
  return datagram;
}

bool IsValidated(Hostile kind) {
  return kind == Hostile::ValidatedStatusQuery || kind == Hostile::ValidatedBoundRollRequest;
}

bool IsPlayersOwnSource(Hostile kind) {
  return kind == Hostile::BoundRollRequest || kind == Hostile::ValidatedBoundRollRequest;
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

// Each player's machine in a /24 of its own (10.0.index.1), as a full
// server's players are: a /24 holds at most 16 bound players.
Source PlayerSource(uint32_t index) { return SourceAt(kPlayerNetwork + (index << 8) + 1, kPlayerPort); }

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

// The source's cookie, as a challenge hands it out; false when none came.
bool AskCookie(const Source& source, Cookie* cookie) {
  const Bytes ask = WithTrailer(ExtPacketOf(3), kZeroCookie);
  SetStandInDatagram(ask.data(), static_cast<uint32_t>(ask.size()), source.address);
  ResetStandInSends();
  g_call.Receive(kPastAllowanceSocket);
  if (StandInSends().count != 1 || StandInSends().lastSize != 16) return false;
  std::memcpy(cookie->data(), StandInSends().lastBytes + 4, cookie->size());
  return true;
}

// Each hostile source sends the datagram in turn, with the clock still,
// kWarmUpRounds times and at least kWarmUpDatagrams in all.
void SpendAllowances(Hostile kind, const Bytes& datagram, const std::vector<Source>& sources) {
  SetStandInDatagram(datagram.data(), static_cast<uint32_t>(datagram.size()), sources[0].address);
  const uint32_t count = static_cast<uint32_t>(sources.size());
  const uint32_t leastRounds = IsChallenged(kind) ? kChallengeWarmUpRounds : kWarmUpRounds;
  const uint32_t leastDatagrams = IsChallenged(kind) ? kChallengeWarmUpDatagrams : kWarmUpDatagrams;
  const uint32_t rounds = leastDatagrams / count + 1 > leastRounds ? leastDatagrams / count + 1 : leastRounds;
  for (uint32_t round = 0; round < rounds; ++round) {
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
  if (ThinHostCallCounts().objectLookups != 0 && g_kind != Hostile::ForgedCookieRollRequest) return "a datagram past its allowance looked up an object";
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
    case Hostile::ZeroCookieStatusQuery:
      return "ZeroCookieStatusQuery";
    case Hostile::ForgedCookieStatusQuery:
      return "ForgedCookieStatusQuery";
    case Hostile::ForgedCookieRollRequest:
      return "ForgedCookieRollRequest";
    case Hostile::ValidatedStatusQuery:
      return "ValidatedStatusQuery";
    case Hostile::BoundRollRequest:
      return "BoundRollRequest";
    case Hostile::ValidatedBoundRollRequest:
      return "ValidatedBoundRollRequest";
  }
  return "";
}

bool HasOneSource(Hostile kind) { return IsValidated(kind) || IsPlayersOwnSource(kind); }

std::vector<Source> HostileSources(uint32_t count) {
  std::vector<Source> sources;
  for (uint32_t i = 0; i < count; ++i) sources.push_back(SourceAt(kHostileNetwork + 1 + i, kHostilePort));
  return sources;
}

std::vector<Source> SourcesOf(Hostile kind, uint32_t count) {
  if (IsPlayersOwnSource(kind)) return {PlayerSource(kPastAllowancePlayers - 1)};
  return HostileSources(HasOneSource(kind) ? 1 : count);
}

const char* StartPastAllowance(Hostile kind, uint32_t players, const std::vector<Source>& sources) {
  hostsim::HostSimulator& sim = StartThinHost(players);
  if (!ModuleReadsSetClock()) return "the module does not read the benchmark's clock";
  if (sources.empty()) return "no hostile source";
  if (!AttachModule()) return "the module did not attach";
  sim.Write<uint32_t>(hostsim::Var::OptionFlags, OptionBit::ExtensionMessages | OptionBit::MouseKeyboardRoll);
  sim.Write<uint32_t>(hostsim::Var::RecvfromSlot, AddressOfHook());
  SetStandInSend(true);
  if (!BindEveryPlayer(players)) {
    SetStandInSend(false);
    return "a player could not be bound to its own source";
  }
  AdvanceClock(kFullRefillMilliseconds);  // every allowance whole, then spent
  Cookie cookie = kZeroCookie;
  if (IsValidated(kind) && !AskCookie(sources[0], &cookie)) {
    SetStandInSend(false);
    return "the source got no challenge";
  }
  g_kind = kind;
  SpendAllowances(kind, HostileDatagram(kind, players, cookie), sources);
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

const char* StartUnboundRolls(uint32_t players) {
  hostsim::HostSimulator& sim = StartThinHost(players);
  if (!ModuleReadsSetClock()) return "the module does not read the benchmark's clock";
  if (!AttachModule()) return "the module did not attach";
  sim.Write<uint32_t>(hostsim::Var::OptionFlags, OptionBit::ExtensionMessages | OptionBit::MouseKeyboardRoll);
  sim.Write<uint32_t>(hostsim::Var::RecvfromSlot, AddressOfHook());
  SetStandInSend(true);
  if (!BindEveryPlayer(players)) {
    SetStandInSend(false);
    return "a player could not be bound to its own source";
  }
  const Bytes roll = RollRequestFor(kFirstObjectId + players - 1);
  SetStandInDatagram(roll.data(), static_cast<uint32_t>(roll.size()), HostileSources(1)[0].address);
  AdvanceClock(kFullRefillMilliseconds);
  sim.ClearCalls();
  ResetStandInSends();
  ResetThinHostCallCounts();
  return nullptr;
}

const char* FinishUnboundRolls(uint64_t requests) {
  hostsim::HostSimulator& sim = hostsim::HostSimulator::Get();
  const char* why = nullptr;
  if (StandInSends().count != 0) why = "an unbound roll was answered";
  else if (!sim.Calls().empty()) why = "an unbound roll called the host (it was carried out)";
  else if (ThinHostCallCounts().walks != requests) why = "an unbound roll did not walk the players";
  SetStandInSend(false);
  return why;
}

}  // namespace bench
