// Limits on the answers that strangers can draw: a status query of 4 bytes
// may bring hundreds of bytes back, towards whatever source the datagram
// claims. Per source IPv4 address a burst of 10, then 1 a second; for all
// sources together a burst of 20, then 20 a second.
#pragma once

#include <cstdint>

inline constexpr uint32_t kRateLimitedSources = 256;

// Whether the source address may be answered now; false when it or all
// sources together are over their limit. Nothing is counted.
bool HasReplyAllowance(uint32_t sourceAddress);

// As HasReplyAllowance, and when true one answer is counted: called as the
// answer goes out, so that a request left unanswered costs nothing.
bool TakeReplyAllowance(uint32_t sourceAddress);
