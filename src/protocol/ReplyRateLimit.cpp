#include "protocol/ReplyRateLimit.h"

#include "platform/Platform.h"
#include "platform/SpinLock.h"
#include "protocol/SourceSecret.h"
#include "protocol/TokenBucket.h"

namespace {

inline constexpr BucketRule kSourceRule = {10 * kUnit, 1};
inline constexpr BucketRule kAllUnprovenRule = {20 * kUnit, 20};
// Validated sources cannot aim replies at anyone: they are served together
// up to what a busy server's tools ask, 40 of them twice a second.
inline constexpr BucketRule kAllProvenRule = {200 * kUnit, 100};

struct SourceEntry {
  uint32_t address;
  Bucket bucket;
  bool used;
};

struct SourceTable {
  SourceEntry sets[kReplySourceSets][kReplySourceWays];
  Bucket allSources;
  bool started;
  SpinLock lock;
};

SourceTable UnprovenSources = {};
SourceTable ProvenSources = {};

SourceTable& TableOf(SourceProven proven) { return proven == SourceProven::Yes ? ProvenSources : UnprovenSources; }

const BucketRule& AllSourcesRuleOf(SourceProven proven) {
  return proven == SourceProven::Yes ? kAllProvenRule : kAllUnprovenRule;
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
  *place = SourceEntry{address, FullBucket(kSourceRule, now), true};
  return &place->bucket;
}

bool DrawAllowance(uint32_t sourceAddress, SourceProven proven, bool fromAllSources) {
  const uint32_t set = ReplySourceSetOf(sourceAddress);
  SourceTable& table = TableOf(proven);
  const BucketRule& allRule = AllSourcesRuleOf(proven);
  SpinLockGuard guard(table.lock);
  const uint32_t now = PlatformMilliseconds();
  Bucket& allSources = table.allSources;
  if (!table.started) {
    allSources = FullBucket(allRule, now);
    table.started = true;
  }
  RefillBucket(allSources, allRule, now);
  if (fromAllSources && allSources.units < kUnit) return false;
  Bucket* source = FindSourceBucket(table.sets[set], sourceAddress, now);
  if (source == nullptr) source = MakeSourceBucket(table.sets[set], sourceAddress, now);
  if (source == nullptr || source->units < kUnit) return false;
  source->units -= kUnit;
  if (fromAllSources) allSources.units -= kUnit;
  return true;
}

}  // namespace

uint32_t ReplySourceSetOf(uint32_t sourceAddress) { return SetHashOfAddress(sourceAddress) % kReplySourceSets; }

bool DrawReplyAllowance(uint32_t sourceAddress, SourceProven proven) {
  return DrawAllowance(sourceAddress, proven, true);
}

bool DrawSourceAllowance(uint32_t sourceAddress, SourceProven proven) {
  return DrawAllowance(sourceAddress, proven, false);
}

bool DrawPacketReplyAllowance(const ExtDatagram& packet) {
  SenderAddress sender{};
  return FindSender(packet, &sender) && DrawReplyAllowance(sender.address);
}

bool DrawRequestReplyAllowance(const RequestProof& proof, const ExtDatagram& packet) {
  if (proof.state == ProofState::Validated) return DrawReplyAllowance(proof.sender.address, SourceProven::Yes);
  return DrawPacketReplyAllowance(packet);
}
