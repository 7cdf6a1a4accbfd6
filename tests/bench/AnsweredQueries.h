// The answered query rows' setup, shared by the timed rows
// (ModuleBenchmarks.cpp) and the instruction count (ModuleCount.cpp): a thin
// host of any size, the hook in the host's slot, the stand-in receive
// handing out the row's query from one source every time and the stand-in
// send recording the replies. Each query moves the module's clock on past a
// whole refill of the reply limits and the reply bytes' budget, so that
// every one is answered.
#pragma once

#include <cstdint>
#include <vector>

#include "BenchPlatform.h"
#include "HookCall.h"
#include "protocol/UnvalidatedReplyBudget.h"
#include "ThinHost.h"

namespace bench {

inline constexpr uint32_t kQuerySocket = 3;
// Past a whole refill of any source, of all sources together and of the
// bytes of replies to unvalidated sources.
inline constexpr uint32_t kRefillMilliseconds =
    1000 * kUnvalidatedReplyBurstBytes / kUnvalidatedReplyBytesPerSecond;

// A query row's datagram and the size of the reply that each one must get.
struct AnsweredQuery {
  std::vector<uint8_t> datagram;
  uint32_t replySize = 0;
  NameKind names = NameKind::Ascii;
};

// An extension packet of type with a string payload (none when empty).
std::vector<uint8_t> ExtPacketOf(uint8_t type, const char* payload = "");

AnsweredQuery StatusQueryRow(uint32_t players, NameKind names = NameKind::Ascii);
// A lookup of the last player of the walk.
AnsweredQuery FindLastPlayerRow(uint32_t players, NameKind names = NameKind::Ascii);
// A StatusQuery whose trailer asks for a cookie: answered with a Challenge.
AnsweredQuery ChallengeRow();

// The thin host of players with the module attached (once a process, as the
// host attaches it), the hook in its slot, the query queued and the
// stand-in send recording from none sent. Null when ready; otherwise why
// the row cannot run.
const char* StartAnsweredQueries(uint32_t players, const AnsweredQuery& query);

// One query: the clock past a whole refill, then a receive through the
// host's slot; the hook's result.
inline int32_t ReceiveAnsweredQuery(HookCall& call) {
  AdvanceClock(kRefillMilliseconds);
  return call.Receive(kQuerySocket);
}

// Ends the row with the stand-in send off. Null when each of the queries
// received since the start was answered with a reply of the row's size;
// otherwise what went wrong.
const char* FinishAnsweredQueries(uint64_t queries, const AnsweredQuery& query);

}  // namespace bench
