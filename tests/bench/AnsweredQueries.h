// The answered query rows' setup, shared by the timed rows
// (ModuleBenchmarks.cpp) and the instruction count (ModuleCount.cpp): a thin
// host of any size, the hook in the host's slot, the stand-in receive
// handing out the row's query from one source every time and the stand-in
// send recording the replies. Each query moves the module's clock on past
// a whole refill of the limits its reply is under, so that every one is
// answered.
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
// A validated source's refill of one reply.
inline constexpr uint32_t kValidatedRefillMilliseconds = 1000;

// A query row's datagram and the size of the reply that each one must get.
// A proven row's datagram carries the proof trailer: it asks for its
// cookie once when it is queued and takes each renewal the server sends,
// as a tool does, so that every query of the row is validated (a status
// reply without proof carries 64 players at most).
struct AnsweredQuery {
  std::vector<uint8_t> datagram;
  uint32_t replySize = 0;
  NameKind names = NameKind::Ascii;
  bool proven = false;
};

// An extension packet of type with a string payload (none when empty).
std::vector<uint8_t> ExtPacketOf(uint8_t type, const char* payload = "");

// A validated status query.
AnsweredQuery StatusQueryRow(uint32_t players, NameKind names = NameKind::Ascii);
// A status query with the proof trailer and a zero cookie, asking for one.
std::vector<uint8_t> ProvenStatusQuery();
// A lookup of the last player of the walk, without a trailer.
AnsweredQuery FindLastPlayerRow(uint32_t players, NameKind names = NameKind::Ascii);
// A StatusQuery whose trailer asks for a cookie, every time: answered with
// a Challenge.
AnsweredQuery ChallengeRow();

// The thin host of players with the module attached (once a process, as the
// host attaches it), the hook in its slot, the query queued and the
// stand-in send recording from none sent; a proven row holds its cookie.
// Null when ready; otherwise why the row cannot run.
const char* StartAnsweredQueries(uint32_t players, const AnsweredQuery& query);
// The same with the thin host of both kinds of names (StartThinHostOfBothKinds),
// and nothing queued yet.
const char* StartAnsweredQueriesOfBothKinds(uint32_t players);

// The query from now on, a proven one with its cookie asked for; the
// stand-in send recording from none sent. Null when queued; otherwise why
// not.
const char* QueueAnsweredQuery(const AnsweredQuery& query);

// One query: the clock past a whole refill of the limits the queued
// query's reply is under, then a receive through the host's slot; the
// hook's result.
int32_t ReceiveAnsweredQuery(HookCall& call);

// Null when each of the queries received since the query was queued was
// answered with a reply of its size; otherwise what went wrong.
const char* CheckAnsweredQueries(uint64_t queries);

// Ends the row with the stand-in send off, checked as CheckAnsweredQueries.
const char* FinishAnsweredQueries(uint64_t queries);

}  // namespace bench
