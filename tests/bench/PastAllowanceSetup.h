// The setup of the rows past the allowance, shared by the timed rows
// (PastAllowanceRows.cpp) and the instruction count (ModuleCount.cpp): a
// full server, every player bound to a source of its own, and a stranger
// whose allowance is spent on the row's datagram, from one source or from
// many in turn, with the clock held still from then on.
#pragma once

#include <cstdint>
#include <vector>

#include "BenchPlatform.h"
#include "HookCall.h"

namespace bench {

enum class Hostile {
  StatusQuery,
  FindPlayerNobody,
  FindPlayerSomebody,
  TextForPlayer,
  RollRequest,
  RollRequestFirstBound,
  TrapRequest,
  // With a trailer whose cookie asks for one, or is forged: past the
  // source's share of the challenges.
  ZeroCookieStatusQuery,
  ForgedCookieStatusQuery,
  ForgedCookieRollRequest,
  // A validated source past the allowance of validated sources.
  ValidatedStatusQuery,
  // The player's own source past its binding's allowance, without and
  // with proof.
  BoundRollRequest,
  ValidatedBoundRollRequest,
};

// Every kind, in the timed rows' order.
inline constexpr Hostile kHostileKinds[] = {
    Hostile::StatusQuery,           Hostile::FindPlayerNobody,        Hostile::FindPlayerSomebody,
    Hostile::TextForPlayer,         Hostile::RollRequest,             Hostile::TrapRequest,
    Hostile::RollRequestFirstBound, Hostile::ZeroCookieStatusQuery,   Hostile::ForgedCookieStatusQuery,
    Hostile::ForgedCookieRollRequest, Hostile::ValidatedStatusQuery, Hostile::BoundRollRequest,
    Hostile::ValidatedBoundRollRequest};

// Kinds whose source is a machine of its own (a validated tool, a player's
// client): they run from one source only.
bool HasOneSource(Hostile kind);

// The row's name after PastAllowance/ ("StatusQuery", "FindPlayerNobody", ...).
const char* NameOf(Hostile kind);

inline constexpr uint32_t kPastAllowancePlayers = 256;
inline constexpr uint32_t kPastAllowanceSocket = 3;

struct Source {
  uint8_t address[16];
};

// count stranger's addresses, none of them a player's.
std::vector<Source> HostileSources(uint32_t count);

// The sources of kind's row: count strangers, one for a kind of one
// source, or the named player's own.
std::vector<Source> SourcesOf(Hostile kind, uint32_t count);

// A thin host of players, each bound to its own source, the module
// attached (its secret drawn), the hook in the host's slot and the
// stand-in send on; then each of sources sends kind's datagram past its
// allowance (and for the queries, past all sources'
// allowance), and the records of what was acted on are cleared. The
// stand-in receive is left handing out that datagram from sources[0]. Null
// when ready; otherwise why the row cannot run.
const char* StartPastAllowance(Hostile kind, uint32_t players, const std::vector<Source>& sources);

// Ends the row with the stand-in send off. Null when nothing of the
// datagrams received since the start reached past the allowance; otherwise
// what did: a reply or relay sent, a host function called, a player walk or
// an object lookup begun.
const char* FinishPastAllowance();

// An unbound roll on a full server: players, each bound to its own source,
// and a stranger that asks to roll the weapon of the player bound last,
// with its allowance whole for every request (ReceiveUnboundRoll moves the
// clock on by its refill first). The module takes such a request as far
// as the walk of the players and refuses it, as that player's requests
// come from its own source. The stand-in receive is left handing out the
// request. Null when ready; otherwise why the row cannot run.
const char* StartUnboundRolls(uint32_t players);

// One request: the clock on by a second, the stranger's refill of one
// request, then the receive.
inline constexpr uint32_t kSourceRefillMilliseconds = 1000;
inline int32_t ReceiveUnboundRoll(HookCall& call) {
  AdvanceClock(kSourceRefillMilliseconds);
  return call.Receive(kPastAllowanceSocket);
}

// Ends the row with the stand-in send off. Null when each of the requests
// received since the start walked the players and none was carried out or
// answered; otherwise what went wrong.
const char* FinishUnboundRolls(uint64_t requests);

}  // namespace bench
