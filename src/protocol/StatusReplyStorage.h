// Where the server builds its status replies: storage of the module's own,
// so that answering a status query makes no heap call (the host's threads
// share the C library's allocator and its lock). A reply to a source that
// has not proved its address carries a few players and is built on the
// answering thread's stack. A validated reply may carry a whole roster, up
// to one datagram; it is built in one of a few static buffers, each
// claimed by the thread that builds in it with an atomic flag and freed
// when the reply has gone. Several host threads may be in the hook at
// once: when every buffer is taken, the validated query goes unanswered,
// as one lost on the way, and the tool asks again.
#pragma once

#include <cstdint>

#include "protocol/ExtPacket.h"

inline constexpr uint32_t kStatusReplyBuffers = 4;

// The reply's header takes the room of its first few entries.
inline constexpr uint32_t kHeaderEntries = kStatusReplyHeaderSize / kRosterEntrySize;
static_assert(kHeaderEntries * kRosterEntrySize == kStatusReplyHeaderSize, "the header fills whole entries");

// A reply is one UDP datagram: the first players of the walk that fit,
// with the echo when it has one.
inline constexpr uint32_t kLargestDatagram = 65507;
inline constexpr uint32_t kMostEchoedPlayers =
    (kLargestDatagram - kStatusReplyHeaderSize - kEchoSize) / kRosterEntrySize;
static_assert(StatusReplySize(kMostEchoedPlayers) + kEchoSize <= kLargestDatagram, "3634 players at most");
static_assert(kEchoSize <= kRosterEntrySize, "one spare entry holds the echo");

// Entries of one static buffer: the header's, a whole datagram's players
// and one spare for the echo.
inline constexpr uint32_t kStatusReplyBufferEntries = kHeaderEntries + kMostEchoedPlayers + 1;

// One free buffer, now this thread's; null when every one is taken.
RosterEntry* ClaimStatusReplyBuffer();

// Gives back a buffer that ClaimStatusReplyBuffer gave.
void ReleaseStatusReplyBuffer(RosterEntry* buffer);

// Holds a claimed buffer for as long as it lives.
class ClaimedStatusReply {
 public:
  ClaimedStatusReply() : entries_(ClaimStatusReplyBuffer()) {}
  ~ClaimedStatusReply() {
    if (entries_ != nullptr) ReleaseStatusReplyBuffer(entries_);
  }
  ClaimedStatusReply(const ClaimedStatusReply&) = delete;
  ClaimedStatusReply& operator=(const ClaimedStatusReply&) = delete;

  RosterEntry* entries() const { return entries_; }

 private:
  RosterEntry* entries_;
};
