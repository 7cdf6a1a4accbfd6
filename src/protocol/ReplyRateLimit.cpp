#include "protocol/ReplyRateLimit.h"

#include "platform/Platform.h"
#include "platform/SpinLock.h"

namespace {

// Token buckets counted in thousandths of a unit, refilled by the clock.
inline constexpr uint32_t kUnit = 1000;
struct BucketRule {
  uint32_t burst;      // in units
  uint32_t perSecond;  // units a second; so thousandths a millisecond
};
inline constexpr BucketRule kSourceRule = {10 * kUnit, 1};
inline constexpr BucketRule kAllSourcesRule = {20 * kUnit, 20};

struct Bucket {
  uint32_t units;
  uint32_t refilledAt;  // PlatformMilliseconds
};

struct SourceEntry {
  uint32_t address;
  Bucket bucket;
  bool used;
};

SourceEntry SourceTable[kReplySourceSets][kReplySourceWays] = {};
Bucket AllSources = {kAllSourcesRule.burst, 0};
bool AllSourcesStarted = false;
SpinLock RateLock;

void RefillBucket(Bucket& bucket, const BucketRule& rule, uint32_t now) {
  const uint32_t elapsed = now - bucket.refilledAt;
  bucket.refilledAt = now;
  // Past a full refill, any longer wait changes nothing (and cannot overflow).
  const uint32_t fullAfter = rule.burst / rule.perSecond;
  const uint32_t gained = elapsed >= fullAfter ? rule.burst : elapsed * rule.perSecond;
  bucket.units = rule.burst - bucket.units <= gained ? rule.burst : bucket.units + gained;
}

// The source's bucket, refilled to now; null when it has no entry.
Bucket* FindSourceBucket(SourceEntry (&set)[kReplySourceWays], uint32_t address, uint32_t now) {
  for (SourceEntry& entry : set) {
    if (entry.used && entry.address == address) {
      RefillBucket(entry.bucket, kSourceRule, now);
      return &entry.bucket;
    }
  }
  return nullptr;
}

// A new entry with a whole burst, in the set's first free way or else its
// first way whose entry has refilled to its whole burst; null when every
// way still owes.
Bucket* MakeSourceBucket(SourceEntry (&set)[kReplySourceWays], uint32_t address, uint32_t now) {
  SourceEntry* place = nullptr;
  for (SourceEntry& entry : set) {
    if (!entry.used) {
      place = &entry;
      break;
    }
    if (place == nullptr) {
      RefillBucket(entry.bucket, kSourceRule, now);
      if (entry.bucket.units == kSourceRule.burst) place = &entry;
    }
  }
  if (place == nullptr) return nullptr;
  *place = SourceEntry{address, Bucket{kSourceRule.burst, now}, true};
  return &place->bucket;
}

bool DrawAllowance(uint32_t sourceAddress, bool fromAllSources) {
  SpinLockGuard guard(RateLock);
  const uint32_t now = PlatformMilliseconds();
  if (!AllSourcesStarted) {
    AllSources.refilledAt = now;
    AllSourcesStarted = true;
  }
  RefillBucket(AllSources, kAllSourcesRule, now);
  if (fromAllSources && AllSources.units < kUnit) return false;
  SourceEntry(&set)[kReplySourceWays] = SourceTable[ReplySourceSetOf(sourceAddress)];
  Bucket* source = FindSourceBucket(set, sourceAddress, now);
  if (source == nullptr) source = MakeSourceBucket(set, sourceAddress, now);
  if (source == nullptr || source->units < kUnit) return false;
  source->units -= kUnit;
  if (fromAllSources) AllSources.units -= kUnit;
  return true;
}

}  // namespace

uint32_t ReplySourceSetOf(uint32_t sourceAddress) {
  // Every bit of the address stirs the low bits that pick the set.
  uint32_t hash = sourceAddress ^ (sourceAddress >> 16);
  hash *= 0x45D9F3Bu;
  hash ^= hash >> 16;
  hash *= 0x45D9F3Bu;
  hash ^= hash >> 16;
  return hash % kReplySourceSets;
}

bool DrawReplyAllowance(uint32_t sourceAddress) { return DrawAllowance(sourceAddress, true); }

bool DrawSourceAllowance(uint32_t sourceAddress) { return DrawAllowance(sourceAddress, false); }

bool DrawPacketReplyAllowance(const ExtDatagram& packet) {
  SenderAddress sender{};
  return FindSender(packet, &sender) && DrawReplyAllowance(sender.address);
}
