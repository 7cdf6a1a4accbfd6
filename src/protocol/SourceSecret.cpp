#include "protocol/SourceSecret.h"

#include "platform/Platform.h"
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

uint64_t HashUnderSecret(const uint8_t* message, uint32_t size) { return SipHash24(SecretKey, message, size); }

uint32_t SetHashOfAddress(uint32_t address) { return HalfSipHash13OfWord(SetKey, address); }
