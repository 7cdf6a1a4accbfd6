// Token buckets: a burst, then a steady rate, refilled from the module's
// millisecond clock. Counted in thousandths of a unit, so that a rate of
// units a second is thousandths a millisecond. The caller holds whatever
// lock guards the bucket.
#pragma once

#include <cstdint>

inline constexpr uint32_t kUnit = 1000;

struct BucketRule {
  uint32_t burst;      // in thousandths of a unit
  uint32_t perSecond;  // units a second; so thousandths a millisecond
};

struct Bucket {
  uint32_t units;       // thousandths
  uint32_t refilledAt;  // PlatformMilliseconds
};

// A whole bucket as of now.
Bucket FullBucket(const BucketRule& rule, uint32_t now);

// Adds what the time since the last refill earned, up to the burst.
void RefillBucket(Bucket& bucket, const BucketRule& rule, uint32_t now);

// Refills, then takes amount thousandths; false, with nothing taken, when
// the bucket holds less.
bool TakeFromBucket(Bucket& bucket, const BucketRule& rule, uint32_t now, uint32_t amount);
