// One budget of bytes for every reply sent to a source that has not proved
// its address: at most 64 KB at once and 16 KB a second, all such replies
// together. Whatever forged sources ask, the server reflects no more than
// that towards addresses that never showed they asked.
#pragma once

#include <cstdint>

inline constexpr uint32_t kUnvalidatedReplyBurstBytes = 65536;
inline constexpr uint32_t kUnvalidatedReplyBytesPerSecond = 16384;

// Takes the reply's bytes from the budget; false, with nothing taken, when
// they do not fit: then the reply is not sent.
bool DrawUnvalidatedReplyBytes(uint32_t bytes);
