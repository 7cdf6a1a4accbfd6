#include "protocol/SourceSecret.h"

#include <cstring>

#include "host/HostMemory.h"
#include "platform/Platform.h"
#include "platform/SpinLock.h"
#include "protocol/SipHash.h"

namespace {

uint8_t SecretKey[kSipHashKeySize] = {};
uint8_t SetKey[kHalfSipHashKeySize] = {};
bool SecretDrawn = false;

// The sets' key: the secret's hash of a label of its own, which no cookie's
// message of 10 bytes can equal.
void DeriveSetKey() {
  static const uint8_t kLabel[] = {'s', 'o', 'u', 'r', 'c', 'e', ' ', 's', 'e', 't', 's'};
  const uint64_t derived = SipHash24(SecretKey, kLabel, sizeof kLabel);
  for (uint32_t i = 0; i < kHalfSipHashKeySize; ++i) SetKey[i] = static_cast<uint8_t>(derived >> (8 * i));
}

// The keys of the last two slots, by the slot's parity.
struct SlotKey {
  uint32_t slot;
  bool made;
  uint8_t key[kSipHashKeySize];
};
SlotKey SlotKeys[2] = {};
SpinLock SlotKeysLock;

// Each half of a slot's key: the secret's hash of the slot and the half's
// number, a message of 5 bytes that no other hash under the secret takes.
void MakeSlotKey(SlotKey& entry, uint32_t slot) {
  for (uint8_t half = 0; half < 2; ++half) {
    uint8_t message[5];
    SetFieldAt<uint32_t>(message, 0, slot);
    message[4] = half;
    SetFieldAt<uint64_t>(entry.key, 8u * half, SipHash24(SecretKey, message, sizeof message));
  }
  entry.slot = slot;
  entry.made = true;
}

}  // namespace

bool DrawSourceSecret() {
  if (SecretDrawn) return true;
  if (!PlatformFillRandom(SecretKey, sizeof SecretKey)) {
    for (uint8_t& byte : SecretKey) byte = 0;
    return false;
  }
  DeriveSetKey();
  SecretDrawn = true;
  return true;
}

bool HasSourceSecret() { return SecretDrawn; }

uint64_t HashUnderSlotKey(uint32_t slot, const uint8_t* message, uint32_t size) {
  uint8_t key[kSipHashKeySize];
  {
    SpinLockGuard guard(SlotKeysLock);
    SlotKey& entry = SlotKeys[slot & 1u];
    if (!entry.made || entry.slot != slot) MakeSlotKey(entry, slot);
    std::memcpy(key, entry.key, sizeof key);
  }
  return SipHash24(key, message, size);
}

uint32_t SetHashOfAddress(uint32_t address) { return HalfSipHash13OfWord(SetKey, address); }
