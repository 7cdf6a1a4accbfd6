#include "protocol/FeedbackLimit.h"

#include "platform/Platform.h"
#include "platform/SpinLock.h"
#include "protocol/TokenBucket.h"

namespace {

inline constexpr BucketRule kFeedbackRule = {3 * kUnit, 2};

struct Allowance {
  Bucket bucket;
  bool started;
};

Allowance ShownTexts = {};
Allowance RollSounds = {};
SpinLock FeedbackLock;

bool DrawAllowance(Allowance& allowance) {
  SpinLockGuard guard(FeedbackLock);
  const uint32_t now = PlatformMilliseconds();
  if (!allowance.started) allowance = Allowance{FullBucket(kFeedbackRule, now), true};
  return TakeFromBucket(allowance.bucket, kFeedbackRule, now, kUnit);
}

}  // namespace

bool DrawShownTextAllowance() { return DrawAllowance(ShownTexts); }

bool DrawRollSoundAllowance() { return DrawAllowance(RollSounds); }
