// The module's millisecond clock in the programs that link TestClock.cpp:
// the system's monotonic clock plus whatever the test has added, so that a
// test can let seconds pass for the module's allowances without waiting
// for them, or hold it still while it sends a flood. (The platform's clock
// is a library of its own, which the linker leaves out when the program
// defines the clock itself.)
#pragma once

#include <cstdint>

void AdvanceModuleClock(uint32_t milliseconds);

// While held, the clock moves only by what the test adds.
void HoldModuleClock();
void ReleaseModuleClock();

// True when the module reads this clock.
bool ModuleReadsTestClock();
