// The DLL's random source.
#include <windows.h>

// The system's random source as advapi32 exports it (RtlGenRandom): it
// needs no provider handle and loads nothing, so it is safe to call during
// the attach, under the loader lock.
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG size);

#include "platform/Platform.h"

bool PlatformFillRandom(void* out, uint32_t size) {
  return out != nullptr && SystemFunction036(out, size) != FALSE;
}
