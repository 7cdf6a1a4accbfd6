// The server's answers to query tools: its status with the roster, and one
// player found by name. Both can be drawn by a forged source, so every query
// that passes its gates draws on the sender's reply allowance before any
// lookup, whether or not it finds anyone; a sender without allowance is not
// even looked up for. A query with a trailer is first proved: an unproven
// one is only challenged, a validated one draws on the allowances of
// validated sources and its reply carries the echo.
#include <cstring>

#include "host/HostBindings.h"
#include "options/OptionBits.h"
#include "protocol/ExtHandlers.h"
#include "protocol/ReplyRateLimit.h"
#include "protocol/Roster.h"
#include "protocol/SourceProof.h"
#include "protocol/StatusRecord.h"

namespace {

// The status reply is built in storage of the module's own, whatever the
// host's buffer holds: the header takes the room of the first few roster
// entries, the players follow. One allocation for a roster of up to a full
// server's players; a larger one grows as it is walked.
inline constexpr uint32_t kHeaderEntries = kStatusReplyHeaderSize / kRosterEntrySize;
static_assert(kHeaderEntries * kRosterEntrySize == kStatusReplyHeaderSize, "the header fills whole entries");
inline constexpr uint32_t kRosterReserve = 256;

// A reply is one UDP datagram: the first players of the walk that fit,
// with the echo when it has one.
inline constexpr uint32_t kLargestDatagram = 65507;
inline constexpr uint32_t kMostRepliedPlayers =
    (kLargestDatagram - kStatusReplyHeaderSize) / kRosterEntrySize;
static_assert(StatusReplySize(kMostRepliedPlayers) <= kLargestDatagram, "3635 players at most");
inline constexpr uint32_t kMostEchoedPlayers =
    (kLargestDatagram - kStatusReplyHeaderSize - kEchoSize) / kRosterEntrySize;
static_assert(StatusReplySize(kMostEchoedPlayers) + kEchoSize <= kLargestDatagram, "3634 players at most");
static_assert(kEchoSize <= kRosterEntrySize, "one spare entry holds the echo");

bool AnswersQueries() { return HostModeTest(1) != 0 && IsOptionSet(OptionBit::ExtensionMessages); }

// Header entries' room for the header, then the roster, then for a
// validated query one spare entry's room for the echo; the number of
// players, 0 when there are none or the memory cannot be had.
uint32_t SnapshotReplyRoster(Roster& reply, const RequestProof& proof) {
  if (!reply.reserve(kHeaderEntries + kRosterReserve)) return 0;
  for (uint32_t i = 0; i < kHeaderEntries; ++i) {
    if (!reply.push_back(RosterEntry{})) return 0;
  }
  const bool echoed = proof.state == ProofState::Validated;
  const uint32_t players = AppendRosterEntries(reply, echoed ? kMostEchoedPlayers : kMostRepliedPlayers);
  if (players == 0 || (echoed && !reply.push_back(RosterEntry{}))) return 0;
  return players;
}

// The reply's header, option word and status record, over the room left
// for them.
void WriteStatusReplyHeader(uint8_t* reply) {
  SetFieldAt<uint16_t>(reply, ExtOffset::Magic, ExtMagic);
  SetFieldAt<uint16_t>(reply, ExtOffset::Type, static_cast<uint16_t>(ExtMessageType::StatusQuery));
  SetFieldAt<uint32_t>(reply, ExtOffset::OptionWord, ReadOptionFlags());
  uint8_t status[kStatusRecordSize] = {};
  BuildStatusRecord(status);
  std::memcpy(reply + ExtOffset::Status, status, sizeof status);
}

// The HostTextQuery string, cut to a name field; a null string is empty.
void CopyServerText(char (&field)[kNameFieldSize]) {
  std::memset(field, 0, sizeof field);
  const char* text = HostTextQuery();
  if (text == nullptr) return;
  for (uint32_t i = 0; i + 1 < kNameFieldSize && text[i] != '\0'; ++i) field[i] = text[i];
}

void AnswerStatusQuery(const ExtDatagram& packet, const RequestProof& proof) {
  Roster reply;
  const uint32_t players = SnapshotReplyRoster(reply, proof);
  if (players == 0) return;
  auto* bytes = reinterpret_cast<uint8_t*>(reply.data());
  WriteStatusReplyHeader(bytes);
  SendProvenReply(packet, proof, bytes, StatusReplySize(players));
}

// The reply is built in storage of its own, with room for the echo,
// whatever the host's buffer holds.
void AnswerFindPlayer(const ExtDatagram& packet, const RequestProof& proof) {
  RosterEntry lookup{};
  // A name that does not fit its field is nobody's.
  if (ReadPacketString(packet, ExtOffset::Payload, lookup.name, kNameFieldSize) >= kNameFieldSize) return;
  if (FindPlayerByName(lookup) == 0) return;
  CopyServerText(lookup.name);
  uint8_t reply[kPlayerFoundSize + kEchoSize];
  SetFieldAt<uint16_t>(reply, ExtOffset::Magic, ExtMagic);
  SetFieldAt<uint16_t>(reply, ExtOffset::Type, static_cast<uint16_t>(ExtMessageType::PlayerFound));
  std::memcpy(reply + ExtOffset::Payload, &lookup, sizeof lookup);
  SendProvenReply(packet, proof, reply, kPlayerFoundSize);
}

}  // namespace

void HandleStatusQuery(ExtDatagram& packet) {
  if (!AnswersQueries()) return;
  const RequestProof proof = ProveRequest(packet, kExtHeaderSize);
  if (proof.state == ProofState::Unproven) return ChallengeRequest(packet, proof);
  if (DrawRequestReplyAllowance(proof, packet)) AnswerStatusQuery(packet, proof);
  RenewCookie(packet, proof);
}

// A legacy lookup is answered only where the host's buffer could hold the
// answer, as before the proof.
void HandleFindPlayer(ExtDatagram& packet) {
  if (!AnswersQueries()) return;
  const RequestProof proof = ProveRequest(packet, StringFieldsEnd(packet, ExtOffset::Payload, 1));
  if (proof.state == ProofState::Unproven) return ChallengeRequest(packet, proof);
  const bool fits = proof.state == ProofState::Validated || packet.capacity >= kPlayerFoundSize;
  if (fits && DrawRequestReplyAllowance(proof, packet)) AnswerFindPlayer(packet, proof);
  RenewCookie(packet, proof);
}
