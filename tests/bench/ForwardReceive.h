// A reference entry for the host's recvfrom slot: the least that any code
// between the host and its receive costs, one more call level with the six
// arguments handed on and the result handed back, nothing tested. It is the
// receive hook's entry without its test of the count and the magic, so the
// hook's figure less this one is what that test costs.
#pragma once

#include <cstdint>

extern "C" int32_t ForwardReceive(uint32_t socket, uint8_t* buffer, int32_t length, int32_t flags, void* from,
                                  int32_t* fromLength);

namespace bench {

inline uint32_t AddressOfForwarder() {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ForwardReceive));
}

}  // namespace bench
