#include "protocol/FeedbackLimit.h"

#include <cstdint>

#include "platform/Platform.h"
#include "platform/SpinLock.h"

namespace {

// A token bucket counted in milliseconds of refill: each showing costs
// kCost, and the clock adds one a millisecond up to the burst.
inline constexpr uint32_t kPerSecond = 2;
inline constexpr uint32_t kCost = 1000 / kPerSecond;
inline constexpr uint32_t kBurst = 3 * kCost;

struct Allowance {
  uint32_t held;
  uint32_t refilledAt;  // PlatformMilliseconds
  bool started;
};

Allowance ShownTexts = {};
Allowance RollSounds = {};
SpinLock FeedbackLock;

bool DrawAllowance(Allowance& allowance) {
  SpinLockGuard guard(FeedbackLock);
  const uint32_t now = PlatformMilliseconds();
  if (!allowance.started) allowance = Allowance{kBurst, now, true};
  const uint32_t elapsed = now - allowance.refilledAt;
  allowance.refilledAt = now;
  allowance.held = kBurst - allowance.held <= elapsed ? kBurst : allowance.held + elapsed;
  if (allowance.held < kCost) return false;
  allowance.held -= kCost;
  return true;
}

}  // namespace

bool DrawShownTextAllowance() { return DrawAllowance(ShownTexts); }

bool DrawRollSoundAllowance() { return DrawAllowance(RollSounds); }
