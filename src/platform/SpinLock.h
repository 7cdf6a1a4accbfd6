// A lock for the module's few shared tables, held only for short, bounded
// work. It needs no OS object, so a zero-filled static is a free lock from
// load on, before any constructor has run.
#pragma once

#include <cstdint>

#include "platform/Platform.h"

struct SpinLock {
  uint8_t held = 0;
};

inline void AcquireSpinLock(SpinLock& lock) {
  for (uint32_t spins = 0; __atomic_exchange_n(&lock.held, 1, __ATOMIC_ACQUIRE) != 0; ++spins) {
    // A holder that was preempted gets the processor back sooner this way.
    if (spins >= 64) PlatformSleep(0);
  }
}

inline void ReleaseSpinLock(SpinLock& lock) { __atomic_store_n(&lock.held, 0, __ATOMIC_RELEASE); }

class SpinLockGuard {
 public:
  explicit SpinLockGuard(SpinLock& lock) : lock_(lock) { AcquireSpinLock(lock_); }
  ~SpinLockGuard() { ReleaseSpinLock(lock_); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  SpinLock& lock_;
};
