// Reads ordinary datagrams through the host's recvfrom slot, holding either
// the platform's recvfrom (as before attach) or the receive hook, so that an
// instruction counter (tools/count_hook_instructions.sh, callgrind) can
// compare what a read costs either way. Only ReadThroughSlot reads; the
// counter collects inside it alone, so the sending and the setup, the same
// in both runs, stay out of the figure.
// Usage: korvane_pass_through_count direct|hook [datagrams]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "HookCall.h"
#include "hostsim/HostSim.h"
#include "hostsim/Loopback.h"

namespace {

constexpr long kQueued = 50;  // well within the socket's receive queue
constexpr size_t kDatagramSize = 64;

// Reads count queued datagrams through the slot; false when one did not
// arrive whole.
extern "C" __attribute__((noinline)) bool ReadThroughSlot(uint32_t socket, long count) {
  bool whole = true;
  for (long i = 0; i < count; ++i) {
    uint8_t buffer[1024];
    uint8_t from[16];
    int32_t fromLength = sizeof from;
    if (hostsim::ReceiveThroughSlot(socket, buffer, sizeof buffer, 0, from, &fromLength) !=
        static_cast<int32_t>(kDatagramSize))
      whole = false;
  }
  return whole;
}

}  // namespace

int main(int argc, char** argv) {
  const bool hooked = argc > 1 && std::strcmp(argv[1], "hook") == 0;
  if (argc < 2 || (!hooked && std::strcmp(argv[1], "direct") != 0)) {
    std::fprintf(stderr, "usage: %s direct|hook [datagrams]\n", argv[0]);
    return 2;
  }
  const long wanted = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1000;
  if (wanted <= 0) return 2;
  hostsim::HostSimulator& sim = hostsim::HostSimulator::Start();
  sim.Write<uint32_t>(hostsim::Var::RecvfromSlot,
                      hooked ? bench::AddressOfHook() : hostsim::HostSimulator::PlatformRecvfromAddress());
  hostsim::Loopback loopback;
  if (!hostsim::OpenLoopback(&loopback, 2)) {
    std::fprintf(stderr, "no loopback sockets\n");
    return 1;
  }
  uint8_t datagram[kDatagramSize];
  for (size_t i = 0; i < sizeof datagram; ++i) datagram[i] = static_cast<uint8_t>(0x40 + i);
  long received = 0;
  while (received < wanted) {
    const long batch = wanted - received < kQueued ? wanted - received : kQueued;
    for (long i = 0; i < batch; ++i) hostsim::SendToReceiver(loopback, datagram, sizeof datagram);
    if (!ReadThroughSlot(loopback.receiver, batch)) {
      std::fprintf(stderr, "a datagram of the %ld after %ld did not arrive whole\n", batch, received);
      return 1;
    }
    received += batch;
  }
  hostsim::CloseLoopback(&loopback);
  std::printf("%ld ordinary datagrams through the %s\n", received, hooked ? "hook" : "platform's recvfrom");
  return 0;
}
