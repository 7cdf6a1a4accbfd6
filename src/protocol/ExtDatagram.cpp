#include "protocol/ExtDatagram.h"

#include <cstring>

#include "host/HostMemory.h"
#include "platform/Platform.h"

namespace {

// An IPv4 socket address: u16 family 2, then port and address in network
// byte order, then 8 zero bytes; the same on both platforms.
inline constexpr uint16_t kFamilyIPv4 = 2;
inline constexpr int32_t kIPv4AddressPrefix = 8;

bool HasSource(const ExtDatagram& packet) { return packet.from != nullptr && packet.fromLength != nullptr; }

}  // namespace

uint16_t ExtTypeOf(const ExtDatagram& packet) { return FieldAt<uint16_t>(packet.buffer, ExtOffset::Type); }

// Returns the full length in the packet even when out gets less. The text ends at a NUL or at the
// packet's end; an offset past the end gives an empty string.
uint32_t ReadPacketString(const ExtDatagram& packet, uint32_t offset, char* out, uint32_t outCapacity) {
  uint32_t length = 0;
  while (offset + length < packet.size && packet.buffer[offset + length] != 0) ++length;
  if (outCapacity == 0) return length;
  const uint32_t kept = length < outCapacity ? length : outCapacity - 1;
  std::memcpy(out, packet.buffer + offset, kept);
  out[kept] = '\0';
  return length;
}

bool FindSender(const ExtDatagram& packet, SenderAddress* sender) {
  if (!HasSource(packet) || *packet.fromLength < kIPv4AddressPrefix) return false;
  return ReadIPv4SocketAddress(packet.from, sender);
}

bool ReadIPv4SocketAddress(const uint8_t* socketAddress, SenderAddress* address) {
  if (FieldAt<uint16_t>(socketAddress, 0) != kFamilyIPv4) return false;
  address->port = FieldAt<uint16_t>(socketAddress, 2);
  address->address = FieldAt<uint32_t>(socketAddress, 4);
  return true;
}

void SendReply(const ExtDatagram& packet, uint32_t length) {
  // A length beyond the packet buffer's capacity sends nothing, since the bytes come from that
  // buffer.
  if (length <= packet.capacity) SendReplyFrom(packet, packet.buffer, length);
}

void SendReplyFrom(const ExtDatagram& packet, const uint8_t* data, uint32_t length) {
  if (!HasSource(packet)) return;
  PlatformSendTo(packet.socket, data, static_cast<int32_t>(length), 0, packet.from, kSocketAddressSize);
}

void SendToPeer(const ExtDatagram& packet, const SenderAddress& peer, const uint8_t* data, uint32_t length) {
  // Zeroed first, so the bytes after the address go out as zeros.
  uint8_t address[kSocketAddressSize] = {};
  SetFieldAt<uint16_t>(address, 0, kFamilyIPv4);
  SetFieldAt<uint16_t>(address, 2, peer.port);
  SetFieldAt<uint32_t>(address, 4, peer.address);
  PlatformSendTo(packet.socket, data, static_cast<int32_t>(length), 0, address, kSocketAddressSize);
}
