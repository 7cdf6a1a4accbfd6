#include "protocol/ReplyRateLimit.h"

#include "platform/Platform.h"
#include "platform/SpinLock.h"

namespace {

// Token buckets counted in thousandths of an answer, refilled by the clock.
inline constexpr uint32_t kUnit = 1000;
struct BucketRule {
  uint32_t burst;      // in units
  uint32_t perSecond;  // answers a second; so units a millisecond
};
inline constexpr BucketRule kSourceRule = {10 * kUnit, 1};
inline constexpr BucketRule kAllSourcesRule = {20 * kUnit, 20};

struct Bucket {
  uint32_t units;
  uint32_t refilledAt;  // PlatformMilliseconds
};

struct SourceBucket {
  uint32_t address;
  Bucket bucket;
  uint32_t lastSeen;  // order of use, for eviction
  bool used;
};

SourceBucket SourceBuckets[kRateLimitedSources] = {};
Bucket AllSources = {kAllSourcesRule.burst, 0};
bool AllSourcesStarted = false;
uint32_t UseCounter = 0;
SpinLock RateLock;

void RefillBucket(Bucket& bucket, const BucketRule& rule, uint32_t now) {
  const uint32_t elapsed = now - bucket.refilledAt;
  bucket.refilledAt = now;
  // Past a full refill, any longer wait changes nothing (and cannot overflow).
  const uint32_t fullAfter = rule.burst / rule.perSecond;
  const uint32_t gained = elapsed >= fullAfter ? rule.burst : elapsed * rule.perSecond;
  bucket.units = rule.burst - bucket.units <= gained ? rule.burst : bucket.units + gained;
}

bool WasSeenBefore(const SourceBucket& left, const SourceBucket& right) {
  return static_cast<int32_t>(left.lastSeen - right.lastSeen) < 0;  // use counts wrap
}

// The bucket of address: its own, or a full new one in a free place or in
// place of the least recently used.
Bucket& BucketOfSource(uint32_t address, uint32_t now) {
  SourceBucket* victim = nullptr;
  for (SourceBucket& entry : SourceBuckets) {
    if (entry.used && entry.address == address) {
      entry.lastSeen = ++UseCounter;
      RefillBucket(entry.bucket, kSourceRule, now);
      return entry.bucket;
    }
    if (victim == nullptr || (victim->used && (!entry.used || WasSeenBefore(entry, *victim))))
      victim = &entry;
  }
  *victim = SourceBucket{address, Bucket{kSourceRule.burst, now}, ++UseCounter, true};
  return victim->bucket;
}

bool CheckReplyAllowance(uint32_t sourceAddress, bool take) {
  SpinLockGuard guard(RateLock);
  const uint32_t now = PlatformMilliseconds();
  if (!AllSourcesStarted) {
    AllSources.refilledAt = now;
    AllSourcesStarted = true;
  }
  RefillBucket(AllSources, kAllSourcesRule, now);
  Bucket& source = BucketOfSource(sourceAddress, now);
  if (source.units < kUnit || AllSources.units < kUnit) return false;
  if (take) {
    source.units -= kUnit;
    AllSources.units -= kUnit;
  }
  return true;
}

}  // namespace

bool HasReplyAllowance(uint32_t sourceAddress) { return CheckReplyAllowance(sourceAddress, false); }

bool TakeReplyAllowance(uint32_t sourceAddress) { return CheckReplyAllowance(sourceAddress, true); }
