// Native build: the host range is a fixed anonymous mapping at the real
// addresses, readable, writable and executable (the thunks run there).
#include <sys/mman.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "hostsim/HostSim.h"

namespace hostsim {

void MapHostRange() {
  void* wanted = reinterpret_cast<void*>(static_cast<uintptr_t>(kHostRangeBegin));
  size_t size = kHostRangeEnd - kHostRangeBegin;
  void* got = mmap(wanted, size, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got != wanted) {
    std::fprintf(stderr, "cannot map the host range at %p (got %p)\n", wanted, got);
    std::abort();
  }
}

void MakeHostCodeExecutable() {}

uint32_t LookUpPlatformRecvfrom() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&::recvfrom)); }

}  // namespace hostsim
