// Reads ordinary datagrams through the hook in the host's slot and nothing
// else, so that an instruction counter (tools/count_hook_instructions.sh,
// callgrind) can attribute to ReceiveHook what it adds to each recvfrom.
// Usage: korvane_pass_through_count [datagrams]
#include <cstdio>
#include <cstdlib>

#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"
#include "protocol/ReceiveHook.h"

int main(int argc, char** argv) {
  const long wanted = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  if (wanted <= 0) return 2;
  hostsim::HostSimulator& sim = hostsim::HostSimulator::Start();
  sim.Write<uint32_t>(hostsim::Var::RecvfromSlot,
                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ReceiveHook)));
  hostsim::Loopback loopback;
  if (!hostsim::OpenLoopback(&loopback, 2)) {
    std::fprintf(stderr, "no loopback sockets\n");
    return 1;
  }
  uint8_t datagram[64];
  for (size_t i = 0; i < sizeof datagram; ++i) datagram[i] = static_cast<uint8_t>(0x40 + i);
  constexpr long kQueued = 50;  // well within the socket's receive queue
  long received = 0;
  while (received < wanted) {
    const long batch = wanted - received < kQueued ? wanted - received : kQueued;
    for (long i = 0; i < batch; ++i) hostsim::SendToReceiver(loopback, datagram, sizeof datagram);
    for (long i = 0; i < batch; ++i) {
      uint8_t buffer[1024];
      uint8_t from[16];
      int32_t fromLength = sizeof from;
      if (hostsim::ReceiveThroughSlot(loopback.receiver, buffer, sizeof buffer, 0, from, &fromLength) !=
          static_cast<int32_t>(sizeof datagram)) {
        std::fprintf(stderr, "datagram %ld did not arrive whole\n", received);
        return 1;
      }
      ++received;
    }
  }
  hostsim::CloseLoopback(&loopback);
  std::printf("%ld ordinary datagrams through the hook\n", received);
  return 0;
}
