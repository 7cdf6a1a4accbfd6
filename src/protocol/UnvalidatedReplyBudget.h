// One budget of bytes for every reply sent to a source that has not proved
// its address: at most 8 KB at once and 2 KB a second, all such replies
// together. Whatever forged sources ask, the server reflects no more than
// that towards addresses that never showed they asked; a status reply to
// such a source carries at most 64 players (1,224 bytes), so the budget
// holds six of them at once and one every 0.6 s.
#pragma once

#include <cstdint>

inline constexpr uint32_t kUnvalidatedReplyBurstBytes = 8192;
inline constexpr uint32_t kUnvalidatedReplyBytesPerSecond = 2048;

// Takes the reply's bytes from the budget; false, with nothing taken, when
// they do not fit: then the reply is not sent.
bool DrawUnvalidatedReplyBytes(uint32_t bytes);
