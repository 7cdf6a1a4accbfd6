// A thin host for measuring the module: the host's records laid out in
// memory by the simulator, and at the addresses of the host functions that
// the roster walk and the query answers call (first and next player, object
// by id, status query, text query, mode test) code that does only what the
// real host would: follow a link, index an array, return a value. No call
// is logged and no handler is looked up, so the time of a query is the
// module's own, with the platform's name conversion.
#pragma once

#include <cstdint>
#include <string>

#include "hostsim/HostSim.h"

namespace bench {

inline constexpr uint32_t kFirstObjectId = 100;

// How the thin host names its players: "Player000", "Player001", ... (nine
// units below 0x80), or fifteen units of 0x80 and more each, the same
// twelve and then three that count (every one of them in code page 437's
// upper half, so that the module's table converts each).
enum class NameKind { Ascii, NonAscii };

// Starts the simulator as a server with EXTENSION_MESSAGES on and players
// named as kind says in walk order (object ids from kFirstObjectId), then
// puts the thin host functions in place of its recording ones. Needs
// nothing of the module, so that the Wine benchmark plays the same host to
// the DLL.
hostsim::HostSimulator& StartThinHost(uint32_t players, NameKind kind = NameKind::Ascii);

// As StartThinHost, with both kinds of names at once, so that rows of
// either kind and any roster size up to players run in the same rounds:
// each kind's players walked from a first player of their own (player i of
// either kind has the same object id, and so the same object), the walk of
// the ASCII names whole until WalkFirstPlayers says otherwise.
hostsim::HostSimulator& StartThinHostOfBothKinds(uint32_t players);

// From now on the walk gives the first players of kind's names (at most
// as many as the host was started with), and ends after them.
void WalkFirstPlayers(NameKind kind, uint32_t players);

// The name of player index as StartThinHost gives it.
void PlayerName(uint32_t index, char (&name)[16]);
std::u16string HostPlayerName(uint32_t index, NameKind kind);

// How often the module began a player walk (first player) and looked up an
// object by id on the thin host since the last reset, so that a row can
// show where a request stopped.
struct ThinHostCalls {
  uint64_t walks = 0;
  uint64_t objectLookups = 0;
};
const ThinHostCalls& ThinHostCallCounts();
void ResetThinHostCallCounts();

}  // namespace bench
