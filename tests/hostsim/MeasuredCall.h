// Calls a function the way the host does, pushing 32-bit arguments last to
// first, and reports how many argument bytes were still on the stack when it
// returned: 0 for a function that removes its own arguments (the socket
// convention), 4 per argument for the C convention.
#pragma once

#include <cstdint>

namespace hostsim {

struct MeasuredResult {
  uint32_t result;
  uint32_t bytesLeftOnStack;
};

MeasuredResult CallMeasured(uint32_t function, const uint32_t* arguments, uint32_t count);

}  // namespace hostsim
