#include "protocol/StatusReplyStorage.h"

#include "platform/SpinLock.h"

namespace {

// 65,520 bytes each, zero-filled from load on; a flag that TryAcquire
// takes marks a buffer claimed. No thread ever waits for one.
RosterEntry Buffers[kStatusReplyBuffers][kStatusReplyBufferEntries] = {};
SpinLock Claimed[kStatusReplyBuffers] = {};

}  // namespace

RosterEntry* ClaimStatusReplyBuffer() {
  for (uint32_t i = 0; i < kStatusReplyBuffers; ++i) {
    if (TryAcquireSpinLock(Claimed[i])) return Buffers[i];
  }
  return nullptr;
}

void ReleaseStatusReplyBuffer(RosterEntry* buffer) {
  for (uint32_t i = 0; i < kStatusReplyBuffers; ++i) {
    if (Buffers[i] == buffer) ReleaseSpinLock(Claimed[i]);
  }
}
