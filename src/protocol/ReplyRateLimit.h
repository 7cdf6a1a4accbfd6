// Limits on the work and the answers that strangers can draw: a status
// query of 4 bytes may bring thousands of bytes back, towards whatever
// source the datagram claims, and every lookup walks the host's players.
// Per source IPv4 address a burst of 10, then 1 a second; for all sources
// together a burst of 20, then 20 a second.
//
// Sources are kept in a table of fixed sets: an address's entry lives in
// the set its hash picks, so finding it looks at that set's few ways only.
// An entry is made only when a request draws on it, in a free way of its
// set or in place of an entry that has refilled to its whole burst (which
// loses nothing: a new entry starts with a whole burst too). When every way
// of the set still owes, the new source is refused.
#pragma once

#include <cstdint>

#include "protocol/ExtDatagram.h"

inline constexpr uint32_t kReplySourceSets = 32;
inline constexpr uint32_t kReplySourceWays = 8;
inline constexpr uint32_t kRateLimitedSources = kReplySourceSets * kReplySourceWays;

// The set of the source table that holds the address's entry.
uint32_t ReplySourceSetOf(uint32_t sourceAddress);

// Takes one unit from the source's allowance and from all sources' together;
// false, with nothing taken, when either is spent or the source has no
// entry and none can be made.
bool DrawReplyAllowance(uint32_t sourceAddress);

// Takes one unit from the source's allowance alone; false as above.
bool DrawSourceAllowance(uint32_t sourceAddress);

// DrawReplyAllowance for the packet's IPv4 source; false without one.
bool DrawPacketReplyAllowance(const ExtDatagram& packet);
