// Two UDP sockets on the loopback address, for datagrams that the host
// receives through its recvfrom slot.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hostsim {

struct Loopback {
  uint32_t receiver = 0;  // bound to 127.0.0.1, receive timeout 2 s
  uint32_t sender = 0;
  uint8_t receiverAddress[16] = {};
  uint8_t senderAddress[16] = {};
};

// False when the sockets cannot be had. The sender is bound to 127.0.0.N
// for senderOctet N, so that tests can play several source addresses.
bool OpenLoopback(Loopback* loopback, uint8_t senderOctet = 1);
// The same with the sender bound to any loopback address, 127.x.y.z in
// host byte order, so that tests can play sources of several /24s.
bool OpenLoopbackFrom(Loopback* loopback, uint32_t senderAddress);
void CloseLoopback(Loopback* loopback);
bool SendToReceiver(const Loopback& loopback, const void* data, size_t size);
// Receives on the sender socket (replies); -1 on timeout.
int32_t ReceiveOnSender(const Loopback& loopback, void* buffer, size_t capacity);

// Sends from one socket of the pair to an address.
bool SendFromTo(uint32_t socket, const uint8_t (&to)[16], const void* data, size_t size);
// What is queued on a socket right now, without waiting; -1 when nothing.
// Loopback datagrams are queued before the sending call returns.
int32_t ReceiveQueued(uint32_t socket, void* buffer, size_t capacity);

// The platform's own recvfrom, called directly, as the host read datagrams
// before the module was attached.
int32_t ReceiveDirect(uint32_t socket, uint8_t* buffer, int32_t length, int32_t flags, void* from,
                      int32_t* fromLength);

#if !defined(_WIN32)
// A pair whose datagrams reach the receiver from a source that is not IPv4:
// over IPv6 on ::1 (address family 10, 28 bytes), or over a local socket
// pair whose sender has no address (a source length below 8). The sender
// is connected to the receiver.
enum class ForeignSource { IPv6, Local };
bool OpenForeignPair(Loopback* pair, ForeignSource kind);
bool SendOnPair(const Loopback& pair, const void* data, size_t size);
#endif

// Calls whatever the host's recvfrom slot holds, with the platform's socket
// calling convention, as the host does.
int32_t ReceiveThroughSlot(uint32_t socket, uint8_t* buffer, int32_t length, int32_t flags, void* from,
                           int32_t* fromLength);

}  // namespace hostsim
