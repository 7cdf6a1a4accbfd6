/*
 * Turns the host's record into one argument set, then hands that same set to the file probes and
 * the stored-address probes in turn.
 */
#include "servers/ServerSearch.h"

#include "host/HostMemory.h"
#include "host/HostRecords.h"
#include "servers/AddressFile.h"
#include "servers/AddressList.h"

namespace {

ServerQueryArgs ReadServerQueryArgs(const void* record) {
  // The narrowing drops the upper half: 0x00012345 goes on as 0x2345.
  return ServerQueryArgs{static_cast<uint16_t>(FieldAt<uint32_t>(record, ServerSearchField::First)),
                         FieldAt<uint32_t>(record, ServerSearchField::Second),
                         FieldAt<uint32_t>(record, ServerSearchField::Third)};
}

}  // namespace

int32_t SearchExtraServers(uint32_t record) {
  if (record == 0) return 0;
  const ServerQueryArgs args = ReadServerQueryArgs(HostPointer(record));
  ProbeFileAddresses(args);
  ProbeStoredAddresses(args);
  return 0;
}
