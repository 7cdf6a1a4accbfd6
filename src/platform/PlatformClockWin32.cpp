// The DLL's millisecond clock.
#include <windows.h>

#include "platform/Platform.h"

uint32_t PlatformMilliseconds() { return GetTickCount(); }
