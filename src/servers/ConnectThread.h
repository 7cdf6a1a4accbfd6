// The module's one thread of its own: it waits until the host's dialogs are
// closed, then warns of an invalid address or hands over to the host's
// connect step, and ends.
#pragma once

#include "platform/Platform.h"

// Thread body; the argument is not used.
void ConnectThread(void* unused);

// Close callback of the "Invalid Address" notice: a click sound.
extern "C" void KORVANE_CDECL ClickSoundCallback();
