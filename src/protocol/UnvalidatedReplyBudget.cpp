#include "protocol/UnvalidatedReplyBudget.h"

#include "platform/Platform.h"
#include "platform/SpinLock.h"
#include "protocol/TokenBucket.h"

namespace {

// In bytes: a unit is a byte here.
inline constexpr BucketRule kReplyBytesRule = {kUnvalidatedReplyBurstBytes * kUnit,
                                               kUnvalidatedReplyBytesPerSecond};
static_assert(kUnvalidatedReplyBurstBytes * static_cast<uint64_t>(kUnit) <= UINT32_MAX,
              "the budget counts in thousandths of a byte within 32 bits");

Bucket ReplyBytes = {};
bool ReplyBytesStarted = false;
SpinLock ReplyBytesLock;

}  // namespace

bool DrawUnvalidatedReplyBytes(uint32_t bytes) {
  if (bytes > kUnvalidatedReplyBurstBytes) return false;
  SpinLockGuard guard(ReplyBytesLock);
  const uint32_t now = PlatformMilliseconds();
  if (!ReplyBytesStarted) {
    ReplyBytes = FullBucket(kReplyBytesRule, now);
    ReplyBytesStarted = true;
  }
  return TakeFromBucket(ReplyBytes, kReplyBytesRule, now, bytes * kUnit);
}
