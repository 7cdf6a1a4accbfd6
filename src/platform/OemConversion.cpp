#include "platform/OemConversion.h"

uint8_t OemByteOfUnit[kCodeUnitCount];

void PrepareOemConversion() {
  if (!PlatformFillOemTable(OemByteOfUnit)) std::memset(OemByteOfUnit, 0, sizeof OemByteOfUnit);
}

// Each unit from at on, while the table holds it, gives its byte; a name of
// more than 15 units is cut there, as every unit before the cut took one
// byte. A unit that the table does not hold leaves the whole name to the
// platform.
bool ConvertNameFrom(const uint16_t* name, char (&field)[16], uint32_t at) {
  constexpr uint32_t kRoom = sizeof field - 1;
KORVANE_UNROLL_NAME
  for (; at < kRoom; ++at) {
    const uint8_t byte = OemByteOfUnit[name[at]];
    if (byte == 0) break;
    field[at] = static_cast<char>(byte);
  }
  if (at == kRoom) return name[kRoom] == 0;
  if (name[at] == 0) return true;
  std::memset(field, 0, sizeof field);
  return PlatformWideToOem(name, field, sizeof field);
}
