#include "protocol/SourceSecret.h"

#include "platform/Platform.h"
#include "protocol/SipHash.h"

namespace {

uint8_t SecretKey[kSipHashKeySize] = {};
bool SecretDrawn = false;

}  // namespace

bool DrawSourceSecret() {
  if (SecretDrawn) return true;
  if (!PlatformFillRandom(SecretKey, sizeof SecretKey)) {
    for (uint8_t& byte : SecretKey) byte = 0;
    return false;
  }
  SecretDrawn = true;
  return true;
}

bool HasSourceSecret() { return SecretDrawn; }

uint64_t HashUnderSecret(const uint8_t* message, uint32_t size) { return SipHash24(SecretKey, message, size); }
