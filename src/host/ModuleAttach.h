// The module's entry steps: what the platform's loader notifications do.
#pragma once

#include <cstdint>

// 0 while the module is mapped but not attached, 1 after the first process
// attach; never cleared.
extern uint8_t AttachDone;

// First process attach: puts ReceiveHook into the host's recvfrom slot and
// loads the options file. Later calls do nothing.
void AttachModule();

// Process detach. At a real unload the slot gets back what it held before
// attach, provided it still holds the hook; when the process is exiting
// nothing is touched.
void DetachModule(bool processExiting);
