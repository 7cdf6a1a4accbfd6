/*
 * Answers PlatformMilliseconds with a base, live or held, plus an offset that only grows, all in
 * shared atomics.
 */
#include "TestClock.h"

#include <atomic>
#include <chrono>

#include "platform/Platform.h"

namespace {

std::atomic<uint32_t> Added{0};
std::atomic<bool> Held{false};
std::atomic<uint32_t> HeldAt{0};

uint32_t SystemMilliseconds() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

void AdvanceModuleClock(uint32_t milliseconds) { Added += milliseconds; }

void HoldModuleClock() {
  // Stored before Held is set, so a reader that sees the hold never gets the initial 0.
  HeldAt = SystemMilliseconds();
  Held = true;
}

void ReleaseModuleClock() { Held = false; }

bool ModuleReadsTestClock() {
  const uint32_t before = PlatformMilliseconds();
  AdvanceModuleClock(0x40000000u);
  const uint32_t after = PlatformMilliseconds();
  // Unsigned subtraction survives wraparound: 0xF0000000 to 0x30000000 still gives 0x40000000.
  return after - before >= 0x40000000u && after - before < 0x40000000u + 60000u;
}

uint32_t PlatformMilliseconds() { return (Held ? HeldAt.load() : SystemMilliseconds()) + Added; }
