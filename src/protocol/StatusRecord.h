// The server's 64-byte status snapshot, assembled from host variables.
#pragma once

#include <cstdint>

#include "protocol/ExtPacket.h"  // kStatusRecordSize

// Fills the 64-byte destination from the host. The bytes after each text's
// NUL and the reserved bytes 39, 46, 47 and 61 keep what the destination held.
void BuildStatusRecord(uint8_t* record);
