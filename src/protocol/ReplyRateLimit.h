// Limits on the work and the answers that sources can draw: a status
// query of 4 bytes may bring thousands of bytes back, towards whatever
// source the datagram claims, and every lookup walks the host's players.
// Per source IPv4 address a burst of 10, then 1 a second; for all
// unvalidated sources together a burst of 20, then 20 a second, and for
// all validated ones together a burst of 200, then 100 a second.
//
// Two tables keep these allowances apart: one for sources that proved
// their address with a valid cookie (SourceProof.h), one for all others.
// Nothing unproven ever draws on, fills or evicts from the table of proven
// sources, so a flood of forged datagrams costs a proven tool no answer.
//
// Sources are kept in a table of fixed sets: an address's entry lives in
// the set that a hash of the address under the process's secret picks, so
// finding it looks at that set's few ways only, and no one outside can
// tell which addresses share a set. An entry is made only when a request
// draws on it, in a free way of its set or in place of an entry that has
// refilled to its whole burst (which loses nothing: a new entry starts
// with a whole burst too). When every way of the set still owes, the new
// source is refused.
#pragma once

#include <cstdint>

#include "protocol/ExtDatagram.h"
#include "protocol/SourceProof.h"

inline constexpr uint32_t kReplySourceSets = 32;
inline constexpr uint32_t kReplySourceWays = 8;
inline constexpr uint32_t kRateLimitedSources = kReplySourceSets * kReplySourceWays;

// The set of a source table that holds the address's entry.
uint32_t ReplySourceSetOf(uint32_t sourceAddress);

// Takes one unit from the source's allowance and from all sources' together;
// false, with nothing taken, when either is spent or the source has no
// entry and none can be made.
bool DrawReplyAllowance(uint32_t sourceAddress, SourceProven proven = SourceProven::No);

// Takes one unit from the source's allowance alone; false as above.
bool DrawSourceAllowance(uint32_t sourceAddress, SourceProven proven = SourceProven::No);

// DrawReplyAllowance for the packet's IPv4 source, unproven; false
// without one.
bool DrawPacketReplyAllowance(const ExtDatagram& packet);

// DrawReplyAllowance for a request as its proof has it: a validated one
// from the table of proven sources, any other from the packet's source.
bool DrawRequestReplyAllowance(const RequestProof& proof, const ExtDatagram& packet);
