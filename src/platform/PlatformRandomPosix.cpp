// The native build's random source.
#include <sys/random.h>

#include <cerrno>

#include "platform/Platform.h"

// GRND_NONBLOCK: only a system whose random pool is not yet set up, early
// in its boot, has nothing to give, and then the attach does not wait.
bool PlatformFillRandom(void* out, uint32_t size) {
  if (out == nullptr) return false;
  auto* at = static_cast<uint8_t*>(out);
  while (size > 0) {
    const ssize_t got = ::getrandom(at, size, GRND_NONBLOCK);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<uint32_t>(got);
  }
  return true;
}
