#include "protocol/ExtRequests.h"

#include "host/HostBindings.h"
#include "host/HostRecords.h"

namespace {

// The HostLink record in use, or null when there is no link.
const uint8_t* FindServerLink() {
  const uint32_t index = ReadHost<uint32_t>(HostVariable::LinkIndex);
  return static_cast<uint8_t*>(HostPointer(ReadHost<uint32_t>(HostVariable::LinkTable + 4 * index)));
}

}  // namespace

void InitExtHeader(uint8_t* buffer, ExtMessageType type) {
  SetFieldAt<uint16_t>(buffer, ExtOffset::Magic, ExtMagic);
  SetFieldAt<uint16_t>(buffer, ExtOffset::Type, static_cast<uint16_t>(type));
  // Bytes from 8 on, such as RollFlags, are left for the caller to fill.
  SetFieldAt<uint32_t>(buffer, ExtOffset::PlayerId, HostLocalPlayerId());
}

int32_t SendToServer(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length == 0) return 0;
  const uint8_t* link = FindServerLink();
  if (link == nullptr) return 0;
  return PlatformSendTo(FieldAt<uint32_t>(link, LinkField::Socket), data, static_cast<int32_t>(length), 0,
                        link + LinkField::Address, kSocketAddressSize);
}

bool FindServerAddress(SenderAddress* server) {
  const uint8_t* link = FindServerLink();
  return link != nullptr && ReadIPv4SocketAddress(link + LinkField::Address, server);
}
