// One receive as the host makes it: through whatever its recvfrom slot
// holds, into a buffer as large as a datagram can be.
#pragma once

#include <cstdint>

#include "hostsim/Loopback.h"

namespace bench {

struct HookCall {
  uint8_t buffer[65536];
  uint8_t from[16];

  int32_t Receive(uint32_t socket) {
    int32_t fromLength = sizeof from;
    return hostsim::ReceiveThroughSlot(socket, buffer, sizeof buffer, 0, from, &fromLength);
  }
};

}  // namespace bench
