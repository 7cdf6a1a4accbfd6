// The module's stand-in for the platform's recvfrom inside the host.
#pragma once

#include <cstdint>

#include "platform/Platform.h"

// Same signature and convention as the platform's recvfrom: the host calls
// it through its import slot.
extern "C" int32_t KORVANE_SOCKAPI ReceiveHook(uint32_t socket, uint8_t* buffer, int32_t length,
                                               int32_t flags, void* fromAddress, int32_t* fromLength);
