#include "platform/OemConversion.h"

uint8_t OemByteOfUnit[kCodeUnitCount];

void PrepareOemConversion() {
  if (!PlatformFillOemTable(OemByteOfUnit)) std::memset(OemByteOfUnit, 0, sizeof OemByteOfUnit);
}
