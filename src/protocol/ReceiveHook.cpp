#include "protocol/ReceiveHook.h"

extern "C" int32_t KORVANE_SOCKAPI ReceiveHook(uint32_t socket, uint8_t* buffer, int32_t length,
                                               int32_t flags, void* fromAddress, int32_t* fromLength) {
  // Reads through the module's own link to the socket library, never through
  // the host's slot, which now leads back here.
  return PlatformReceiveFrom(socket, buffer, length, flags, fromAddress, fromLength);
}
