/*
 * Spends one unit per challenge at two levels of token buckets, a set's and the overall one, all
 * kept in one static under its spin lock. The first draw fills every bucket. The sets are picked
 * before the lock is taken.
 */
#include "protocol/ChallengeAllowance.h"

#include "platform/Platform.h"
#include "platform/SpinLock.h"
#include "protocol/SourceSecret.h"
#include "protocol/TokenBucket.h"

namespace {

inline constexpr BucketRule kSetRule = {400 * kUnit, 200};
inline constexpr BucketRule kAllRule = {4000 * kUnit, 40000};
// 256 sets at 200 a second give 51,200, above the overall 40,000; fewer than 200 sets would fail
// here.
static_assert(kChallengeSets * kSetRule.perSecond >= kAllRule.perSecond,
              "the sets together can reach the overall cap");

struct ChallengeBuckets {
  Bucket sets[kChallengeSets];
  Bucket all;
  bool started;
  SpinLock lock;
};
ChallengeBuckets Challenges = {};

// Under the lock.
void StartChallenges(uint32_t now) {
  for (Bucket& set : Challenges.sets) set = FullBucket(kSetRule, now);
  Challenges.all = FullBucket(kAllRule, now);
  Challenges.started = true;
}

}  // namespace

ChallengeSets ChallengeSetsOf(const SenderAddress& source) {
  const uint32_t hash = SetHashOfSource(source.address, source.port);
  // Separate bits of one hash: 0x00120034 gives sets 52 and 18.
  return ChallengeSets{hash % kChallengeSets, (hash >> 16) % kChallengeSets};
}

bool DrawChallengeAllowance(const SenderAddress& source) {
  const ChallengeSets sets = ChallengeSetsOf(source);
  SpinLockGuard guard(Challenges.lock);
  // Read under the lock, so a caller that waited does not bring in an older time.
  const uint32_t now = PlatformMilliseconds();
  if (!Challenges.started) StartChallenges(now);
  Bucket& first = Challenges.sets[sets.first];
  Bucket& second = Challenges.sets[sets.second];
  RefillBucket(first, kSetRule, now);
  RefillBucket(second, kSetRule, now);
  // Compared only after both refills, since a stale count could pick the wrong set. If both
  // indexes are equal, this is one bucket, charged once.
  Bucket& fuller = first.units >= second.units ? first : second;
  if (fuller.units < kUnit) return false;
  // Drawn after the set's check, so a source with spent sets costs the others nothing; the set
  // pays last, so a refusal here leaves it untouched.
  if (!TakeFromBucket(Challenges.all, kAllRule, now, kUnit)) return false;
  fuller.units -= kUnit;
  return true;
}
