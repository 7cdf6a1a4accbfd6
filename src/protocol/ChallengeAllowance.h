// How many Challenges the server sends. A Challenge is smaller than any
// request that draws one, so it reflects nothing; what it costs is the host
// thread's time, a hash and a send. So challenges are answered without
// state per source up to an overall cap sized by that cost, and the cap is
// shared out: every source (an IPv4 address and its port) draws on two of
// 256 sets, picked by a keyed hash of address and port under the process's
// secret, and takes from the fuller of the two. One source, however fast,
// empties only its own two sets; a flood from forged sources spread over
// every set leaves each set most of its rate as long as it stays below the
// sets' rates together; and a source shares both its sets with a flooding
// one only by a chance of about one in 16,000, which nobody outside can aim at.
// Each set: 400 at once, then 200 a second; all together 4,000 at once,
// then 40,000 a second.
#pragma once

#include <cstdint>

#include "protocol/ExtDatagram.h"

inline constexpr uint32_t kChallengeSets = 256;

// The two sets the source draws on (they may be the same).
struct ChallengeSets {
  uint32_t first;
  uint32_t second;
};
ChallengeSets ChallengeSetsOf(const SenderAddress& source);

// Takes one challenge from the fuller of the source's sets and from all
// together; false, with nothing taken, when either is spent.
bool DrawChallengeAllowance(const SenderAddress& source);
