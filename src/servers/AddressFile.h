// The address file "game_ip.txt" in the current directory: server
// addresses separated by commas, spaces or line feeds, read anew at every
// server search.
#pragma once

#include "servers/ServerQueryArgs.h"

inline constexpr const char* kAddressFileName = "game_ip.txt";

// The longest address token the file may hold; a longer one ends the file.
inline constexpr uint32_t kAddressTokenCapacity = 20;

// Probes every address of the file in file order. A missing, locked or
// empty file probes nothing; an unparsable token is probed as 0xFFFFFFFF.
void ProbeFileAddresses(const ServerQueryArgs& args);
