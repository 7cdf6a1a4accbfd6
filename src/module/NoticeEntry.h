// The module's one export: the host's notices.
#pragma once

#include <cstdint>

#include "platform/Platform.h"
#include "protocol/StatusRecord.h"

// The status record that notice 261 last reported; zero until then.
extern uint8_t LastStatusRecord[kStatusRecordSize];

extern "C" int32_t KORVANE_CDECL OnLibraryNotice(uint32_t code, uint32_t a, uint32_t b, uint32_t c);
