/*
 * Sets up the table and flag that name conversion reads.
 */
#include "platform/OemConversion.h"

#include "platform/Processor.h"

uint8_t OemByteOfUnit[kCodeUnitCount];
bool NamesBySse2 = false;

void PrepareOemConversion() {
  // A failed fill leaves unspecified bytes; zeros defer to the platform.
  if (!PlatformFillOemTable(OemByteOfUnit)) std::memset(OemByteOfUnit, 0, sizeof OemByteOfUnit);
  NamesBySse2 = ProcessorHasSse2();
}
