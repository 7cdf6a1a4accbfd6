#include "protocol/TokenBucket.h"

Bucket FullBucket(const BucketRule& rule, uint32_t now) { return Bucket{rule.burst, now}; }

void RefillBucket(Bucket& bucket, const BucketRule& rule, uint32_t now) {
  const uint32_t elapsed = now - bucket.refilledAt;
  bucket.refilledAt = now;
  // Past a full refill, any longer wait changes nothing (and cannot overflow).
  const uint32_t fullAfter = rule.burst / rule.perSecond;
  const uint32_t gained = elapsed >= fullAfter ? rule.burst : elapsed * rule.perSecond;
  bucket.units = rule.burst - bucket.units <= gained ? rule.burst : bucket.units + gained;
}

bool TakeFromBucket(Bucket& bucket, const BucketRule& rule, uint32_t now, uint32_t amount) {
  RefillBucket(bucket, rule, now);
  if (bucket.units < amount) return false;
  bucket.units -= amount;
  return true;
}
