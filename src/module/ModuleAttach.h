// The module's entry steps: what the platform's loader notifications do.
#pragma once

#include <cstdint>

#include "platform/Platform.h"  // AttachModule

// 0 while the module is mapped but not attached, 1 after the first process
// attach; never cleared.
extern uint8_t AttachDone;
