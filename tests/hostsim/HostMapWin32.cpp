// Windows build (under Wine): the low addresses are the loader's, so the
// test program's own image covers the host range. The section .hostmem is
// placed at the range's start by the linker (see tests/CMakeLists.txt),
// uninitialised so the file stays small, and made executable at start.
#include <winsock2.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "hostsim/HostSim.h"

asm(".section .hostmem,\"bw\"\n"
    ".globl _KorvaneHostRange\n"
    "_KorvaneHostRange:\n"
    ".space 0x6FF000\n"
    ".text\n");
extern "C" char KorvaneHostRange[];

namespace hostsim {

static_assert(kHostRangeEnd - kHostRangeBegin == 0x6FF000, "keep .space in step with the range");

void MapHostRange() {
  if (reinterpret_cast<uintptr_t>(KorvaneHostRange) != kHostRangeBegin) {
    std::fprintf(stderr, "host range section at %p, not at 0x%x\n", static_cast<void*>(KorvaneHostRange),
                 kHostRangeBegin);
    std::abort();
  }
  DWORD previous = 0;
  if (!VirtualProtect(KorvaneHostRange, kHostRangeEnd - kHostRangeBegin, PAGE_EXECUTE_READWRITE, &previous)) {
    std::fprintf(stderr, "VirtualProtect of the host range failed: %lu\n", GetLastError());
    std::abort();
  }
}

void MakeHostCodeExecutable() {
  FlushInstructionCache(GetCurrentProcess(), KorvaneHostRange, kHostRangeEnd - kHostRangeBegin);
}

uint32_t LookUpPlatformRecvfrom() {
  HMODULE sockets = LoadLibraryA("ws2_32.dll");
  FARPROC function = sockets != nullptr ? GetProcAddress(sockets, "recvfrom") : nullptr;
  if (function == nullptr) {
    std::fprintf(stderr, "ws2_32!recvfrom not found\n");
    std::abort();
  }
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(function));
}

}  // namespace hostsim
