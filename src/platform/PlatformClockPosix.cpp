// The native build's millisecond clock.
#include <time.h>

#include "platform/Platform.h"

uint32_t PlatformMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds and milliseconds are summed in 64 bits; the cast keeps the low 32, hence the wrap.
  return static_cast<uint32_t>(static_cast<unsigned long long>(now.tv_sec) * 1000ull +
                               static_cast<unsigned long long>(now.tv_nsec) / 1000000ull);
}
