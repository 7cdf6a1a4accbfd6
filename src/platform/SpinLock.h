// A lock for the module's few shared tables, held only for short, bounded
// work. It needs no OS object, so a zero-filled static is a free lock from
// load on, before any constructor has run.
//
// A race detector cannot see that an atomic exchange synchronizes with the
// store that freed the lock. The build for valgrind's DRD
// (KORVANE_VALGRIND_ANNOTATIONS) tells it so, at the exchange that actually
// took the lock and at the release, and leaves the lock's own byte out of
// its checks. Valgrind runs one thread at a time and switches threads at
// system calls, never inside these few instructions, so that build also
// gives up the processor right after taking the lock: a holder preempted
// there is what the lock must withstand, and other threads then meet it
// held. Every other build compiles to the bare atomics.
#pragma once

#include <cstdint>

#include "platform/Platform.h"

#if defined(KORVANE_VALGRIND_ANNOTATIONS)
#include <valgrind/drd.h>
#define KORVANE_LOCK_WORD(lock) ANNOTATE_BENIGN_RACE_SIZED(&(lock).held, 1, "the spin lock's own byte")
#define KORVANE_LOCK_TAKEN(lock)          \
  do {                                    \
    ANNOTATE_HAPPENS_AFTER(&(lock).held); \
    PlatformSleep(0);                     \
  } while (false)
#define KORVANE_LOCK_FREED(lock) ANNOTATE_HAPPENS_BEFORE(&(lock).held)
#else
#define KORVANE_LOCK_WORD(lock) static_cast<void>(lock)
#define KORVANE_LOCK_TAKEN(lock) static_cast<void>(lock)
#define KORVANE_LOCK_FREED(lock) static_cast<void>(lock)
#endif

struct SpinLock {
  uint8_t held = 0;
};

// Takes the lock if it is free; false while another thread holds it.
inline bool TryAcquireSpinLock(SpinLock& lock) {
  KORVANE_LOCK_WORD(lock);
  if (__atomic_exchange_n(&lock.held, 1, __ATOMIC_ACQUIRE) != 0) return false;
  KORVANE_LOCK_TAKEN(lock);
  return true;
}

inline void AcquireSpinLock(SpinLock& lock) {
  for (uint32_t spins = 0; !TryAcquireSpinLock(lock); ++spins) {
    // A holder that was preempted gets the processor back sooner this way.
    if (spins >= 64) PlatformSleep(0);
  }
}

inline void ReleaseSpinLock(SpinLock& lock) {
  KORVANE_LOCK_FREED(lock);
  __atomic_store_n(&lock.held, 0, __ATOMIC_RELEASE);
}

class SpinLockGuard {
 public:
  explicit SpinLockGuard(SpinLock& lock) : lock_(lock) { AcquireSpinLock(lock_); }
  ~SpinLockGuard() { ReleaseSpinLock(lock_); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  SpinLock& lock_;
};
