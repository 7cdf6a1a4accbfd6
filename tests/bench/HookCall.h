// One receive as the host makes it: through whatever its recvfrom slot
// holds, into a buffer as large as a datagram can be; and the receive hook
// as that slot holds it.
#pragma once

#include <cstdint>

#include "hostsim/Loopback.h"
#include "protocol/ReceiveHook.h"

namespace bench {

inline uint32_t AddressOfHook() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ReceiveHook)); }

struct HookCall {
  uint8_t buffer[65536];
  uint8_t from[16];

  int32_t Receive(uint32_t socket) {
    int32_t fromLength = sizeof from;
    return hostsim::ReceiveThroughSlot(socket, buffer, sizeof buffer, 0, from, &fromLength);
  }
};

}  // namespace bench
