#include "protocol/SourceSecret.h"

#include <cstring>

#include "host/HostMemory.h"
#include "platform/Platform.h"
#include "protocol/SipHash.h"

#if defined(KORVANE_VALGRIND_ANNOTATIONS)
#include <valgrind/drd.h>
#endif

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

// The keys of the last two slots, by the slot's parity, read on every
// cookie's check without a lock: each entry is published under a sequence
// that is odd while the entry is written, and a reading that saw the
// sequence change, or an entry of another slot, makes the key itself. Only
// one thread writes at a time, the one that took the writer's flag; the
// others never wait for it. An entry changes once a minute, so a reading
// almost always finds its key made.
struct SlotKey {
  uint32_t sequence;  // odd while the entry is written
  uint32_t stamp;     // the slot plus one; 0 before the first key
  uint32_t words[kSipHashKeySize / 4];
};
SlotKey SlotKeys[2] = {};
uint8_t SlotKeyWriter = 0;  // 1 while a thread writes an entry

#if defined(KORVANE_VALGRIND_ANNOTATIONS)
// DRD does not follow a sequence's fences, nor the writer's flag, taken by
// an atomic exchange: the entries' words are read as they are written by
// design, and a reading that overlapped a write is thrown away by the
// sequence's check.
#define KORVANE_SLOT_KEYS_RACE()                                                                   \
  do {                                                                                             \
    ANNOTATE_BENIGN_RACE_SIZED(SlotKeys, sizeof SlotKeys, "slot keys read against their sequence"); \
    ANNOTATE_BENIGN_RACE_SIZED(&SlotKeyWriter, 1, "the slot keys' writer's flag");                  \
  } while (false)
#else
#define KORVANE_SLOT_KEYS_RACE() static_cast<void>(0)
#endif

// Each half of a slot's key: the secret's hash of the slot and the half's
// number, a message of 5 bytes that no other hash under the secret takes.
void MakeSlotKey(uint32_t slot, uint8_t (&key)[kSipHashKeySize]) {
  for (uint8_t half = 0; half < 2; ++half) {
    uint8_t message[5];
    SetFieldAt<uint32_t>(message, 0, slot);
    message[4] = half;
    SetFieldAt<uint64_t>(key, 8u * half, SipHash24(SecretKey, message, sizeof message));
  }
}

// The entry's key when it is the slot's and was not written meanwhile.
bool ReadSlotKey(const SlotKey& entry, uint32_t slot, uint8_t (&key)[kSipHashKeySize]) {
  const uint32_t before = __atomic_load_n(&entry.sequence, __ATOMIC_ACQUIRE);
  if ((before & 1u) != 0 || __atomic_load_n(&entry.stamp, __ATOMIC_RELAXED) != slot + 1) return false;
  for (uint32_t i = 0; i < kSipHashKeySize / 4; ++i)
    SetFieldAt<uint32_t>(key, 4 * i, __atomic_load_n(&entry.words[i], __ATOMIC_RELAXED));
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return __atomic_load_n(&entry.sequence, __ATOMIC_RELAXED) == before;
}

// Publishes the slot's key in its entry, unless another thread is writing
// one: then this key is used once and not kept.
void PublishSlotKey(SlotKey& entry, uint32_t slot, const uint8_t (&key)[kSipHashKeySize]) {
  if (__atomic_exchange_n(&SlotKeyWriter, 1, __ATOMIC_ACQUIRE) != 0) return;
  const uint32_t sequence = __atomic_load_n(&entry.sequence, __ATOMIC_RELAXED);
  __atomic_store_n(&entry.sequence, sequence + 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  __atomic_store_n(&entry.stamp, slot + 1, __ATOMIC_RELAXED);
  for (uint32_t i = 0; i < kSipHashKeySize / 4; ++i)
    __atomic_store_n(&entry.words[i], FieldAt<uint32_t>(key, 4 * i), __ATOMIC_RELAXED);
  __atomic_store_n(&entry.sequence, sequence + 2, __ATOMIC_RELEASE);
  __atomic_store_n(&SlotKeyWriter, 0, __ATOMIC_RELEASE);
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
  KORVANE_SLOT_KEYS_RACE();
  uint8_t key[kSipHashKeySize];
  SlotKey& entry = SlotKeys[slot & 1u];
  if (!ReadSlotKey(entry, slot, key)) {
    MakeSlotKey(slot, key);
    PublishSlotKey(entry, slot, key);
  }
  return SipHash24(key, message, size);
}

uint32_t SetHashOfAddress(uint32_t address) { return HalfSipHash13OfWord(SetKey, address); }

uint32_t SetHashOfSource(uint32_t address, uint16_t port) {
  uint8_t message[6];
  SetFieldAt<uint32_t>(message, 0, address);
  SetFieldAt<uint16_t>(message, 4, port);
  return HalfSipHash13(SetKey, message, sizeof message);
}
