// The three values that come with a server search and go, unchanged, with
// every probe of it.
#pragma once

#include <cstdint>

#include "host/HostBindings.h"

struct ServerQueryArgs {
  uint16_t first;  // the low 16 bits of the host's first word
  uint32_t second;
  uint32_t third;
};

// One host probe of an IPv4 address in network byte order.
inline void ProbeServer(uint32_t address, const ServerQueryArgs& args) {
  HostQueryServer(address, args.first, args.second, args.third);
}
