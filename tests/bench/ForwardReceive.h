// Reference entries for the host's recvfrom slot, which tell what any code
// between the host and its receive costs and where that cost lies.
// - ForwardReceive: the least such code, one more call level with the six
//   arguments handed on and the result handed back, nothing tested. It is
//   the receive hook's entry without its test of the count and the magic,
//   so the hook's figure less this one is what that test costs.
// - ForwardReceiveReturningByJump: the same, back to the host by an
//   indirect jump in place of ret. A measurement only, never a hook: it
//   leaves the host's call on the processor's stack of return predictions,
//   so on a machine whose predictions outlive a system call every later
//   return of the host is mispredicted. Set beside ForwardReceive, it shows
//   what the one return more costs.
#pragma once

#include <cstdint>

extern "C" int32_t ForwardReceive(uint32_t socket, uint8_t* buffer, int32_t length, int32_t flags, void* from,
                                  int32_t* fromLength);
extern "C" int32_t ForwardReceiveReturningByJump(uint32_t socket, uint8_t* buffer, int32_t length,
                                                 int32_t flags, void* from, int32_t* fromLength);

namespace bench {

inline uint32_t AddressOfForwarder() {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ForwardReceive));
}

inline uint32_t AddressOfJumpingForwarder() {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ForwardReceiveReturningByJump));
}

}  // namespace bench
