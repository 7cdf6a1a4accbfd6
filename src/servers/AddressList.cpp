#include "servers/AddressList.h"

#include "platform/HeapArray.h"
#include "platform/SpinLock.h"

namespace {

// Held only for the few instructions of one append or one read; never
// across a host call.
SpinLock AddressListLock;
HeapArray<uint32_t> AddressList;

}  // namespace

bool AppendAddress(uint32_t address) {
  SpinLockGuard guard(AddressListLock);
  return AddressList.push_back(address);
}

size_t StoredAddressCount() {
  SpinLockGuard guard(AddressListLock);
  return AddressList.size();
}

bool StoredAddressAt(size_t index, uint32_t* address) {
  SpinLockGuard guard(AddressListLock);
  if (index >= AddressList.size()) return false;
  *address = AddressList[index];
  return true;
}

void ProbeStoredAddresses(const ServerQueryArgs& args) {
  uint32_t address = 0;
  for (size_t index = 0; StoredAddressAt(index, &address); ++index) ProbeServer(address, args);
}
