// The simulated host as the benchmarks use it: a server with a roster of
// players whose walk and object lookup take constant time per step, as the
// host's own lists do (the simulator's default handlers search its player
// list on every call).
#pragma once

#include <cstdint>

#include "hostsim/HostSim.h"

namespace bench {

// Starts the simulator as a server with EXTENSION_MESSAGES on and players
// named "Player000", "Player001", ... in walk order.
hostsim::HostSimulator& StartServerWithPlayers(uint32_t players);

// The name of player index as StartServerWithPlayers gives it.
void PlayerName(uint32_t index, char (&name)[16]);

}  // namespace bench
