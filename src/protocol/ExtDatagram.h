// An extension packet as the receive hook holds it: the host's buffer, what
// arrived in it, and where it came from. Every read of the packet is bounded
// by the received count, every write by the buffer's capacity.
#pragma once

#include <cstdint>

#include "protocol/ExtPacket.h"

struct ExtDatagram {
  uint32_t socket;
  uint8_t* buffer;
  uint32_t size;              // bytes received
  uint32_t capacity;          // bytes the buffer holds
  const uint8_t* from;        // the source's socket address; null when the host passed none
  const int32_t* fromLength;  // null when the host passed none
};

// An IPv4 source: address and port as the socket address holds them
// (network byte order).
struct SenderAddress {
  uint32_t address;
  uint16_t port;
};

inline bool operator==(const SenderAddress& left, const SenderAddress& right) {
  return left.address == right.address && left.port == right.port;
}

inline constexpr int32_t kSocketAddressSize = 16;

// The message type; only for a packet of at least four bytes.
uint16_t ExtTypeOf(const ExtDatagram& packet);

// Copies the NUL-terminated string at offset into out (outCapacity bytes
// with the NUL); a string without a NUL inside the packet ends at its end.
// Returns the string's full length in the packet, which is at least
// outCapacity when out holds only its beginning.
uint32_t ReadPacketString(const ExtDatagram& packet, uint32_t offset, char* out, uint32_t outCapacity);

// The packet's IPv4 source; false when the host gave no source or it is not
// IPv4.
bool FindSender(const ExtDatagram& packet, SenderAddress* sender);

// The IPv4 address and port of a socket address of at least 8 bytes; false
// when it is not IPv4.
bool ReadIPv4SocketAddress(const uint8_t* socketAddress, SenderAddress* address);

// Sends the first length bytes of the buffer back to the source, on the
// socket the packet arrived on. Nothing is sent without a source, or when
// length exceeds what the buffer holds.
void SendReply(const ExtDatagram& packet, uint32_t length);

// Sends length bytes of data, storage of the module's own, back to the
// source on the socket the packet arrived on; nothing without a source.
void SendReplyFrom(const ExtDatagram& packet, const uint8_t* data, uint32_t length);

// Sends data on the packet's socket to another IPv4 peer.
void SendToPeer(const ExtDatagram& packet, const SenderAddress& peer, const uint8_t* data, uint32_t length);
