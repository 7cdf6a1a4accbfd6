#include "protocol/ReceiveHook.h"

#include "host/HostMemory.h"
#include "protocol/ExtHandlers.h"

namespace {

// The fixed fields a packet of each type needs before it is acted on.
uint32_t FixedFieldsSize(ExtMessageType type) {
  switch (type) {
    case ExtMessageType::RollRequest:
      return kRollRequestSize;
    case ExtMessageType::TrapRequest:
      return kTrapRequestSize;
    default:
      return kExtHeaderSize;
  }
}

void DispatchExtPacket(ExtDatagram& packet) {
  if (packet.size < kExtHeaderSize) return;
  const auto type = static_cast<ExtMessageType>(ExtTypeOf(packet));
  if (packet.size < FixedFieldsSize(type)) return;
  switch (type) {
    case ExtMessageType::RollRequest:
      return HandleRollRequest(packet);
    case ExtMessageType::RollDone:
      return HandleRollDone(packet);
    case ExtMessageType::StatusQuery:
      return HandleStatusQuery(packet);
    case ExtMessageType::FindPlayer:
      return HandleFindPlayer(packet);
    case ExtMessageType::ShowTextIfEnabled:
      return HandleShowTextIfEnabled(packet);
    case ExtMessageType::ShowText:
      return HandleShowText(packet);
    case ExtMessageType::TextForPlayer:
      return HandleTextForPlayer(packet);
    case ExtMessageType::TrapRequest:
      return HandleTrapRequest(packet);
    default:
      return;  // 1, 6 and unknown types: nobody acts on them
  }
}

// Covers the packet so that the host reads a datagram of its own without
// effect.
void BlankExtPacket(uint8_t* buffer, uint32_t capacity, int32_t* fromLength) {
  const uint32_t covered = capacity < sizeof NeutralPacket ? capacity : sizeof NeutralPacket;
  for (uint32_t i = 0; i < covered; ++i) buffer[i] = NeutralPacket[i];
  if (fromLength != nullptr) *fromLength = kSocketAddressSize;
}

// Acts on an extension packet of received bytes, then blanks it. Kept out
// of line so that an ordinary datagram pays only for the magic test.
__attribute__((noinline)) void TakeExtPacket(uint32_t socket, uint8_t* buffer, int32_t length,
                                             int32_t received, const void* fromAddress, int32_t* fromLength) {
  const uint32_t capacity = length > 0 ? static_cast<uint32_t>(length) : 0;
  const uint32_t size =
      static_cast<uint32_t>(received) < capacity ? static_cast<uint32_t>(received) : capacity;
  ExtDatagram packet{socket, buffer, size, capacity, static_cast<const uint8_t*>(fromAddress), fromLength};
  // The handlers cannot throw (the module is built without exceptions); a
  // query that cannot be answered, for lack of memory say, is swallowed
  // like any other.
  DispatchExtPacket(packet);
  BlankExtPacket(buffer, capacity, fromLength);
}

}  // namespace

extern "C" int32_t KORVANE_SOCKAPI ReceiveHook(uint32_t socket, uint8_t* buffer, int32_t length,
                                               int32_t flags, void* fromAddress, int32_t* fromLength) {
  // Reads through the module's own link to the socket library, never through
  // the host's slot, which now leads back here.
  const int32_t received = PlatformReceiveFrom(socket, buffer, length, flags, fromAddress, fromLength);
  // Errors and datagrams too short for the magic are the host's, untouched.
  if (received < 2 || FieldAt<uint16_t>(buffer, ExtOffset::Magic) != ExtMagic) return received;
  TakeExtPacket(socket, buffer, length, received, fromAddress, fromLength);
  return received;
}
