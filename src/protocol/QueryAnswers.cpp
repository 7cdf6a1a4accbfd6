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
#include "protocol/StatusReplyStorage.h"

namespace {

// A source that has not proved its address gets at most the first 64
// players: whoever forges a source can aim that reply at someone, and 64
// players keep it near 1.2 KB. A validated source gets the whole roster,
// as far as one datagram holds it.
inline constexpr uint32_t kMostUnprovenPlayers = 64;

bool AnswersQueries() { return HostModeTest(1) != 0 && IsOptionSet(OptionBit::ExtensionMessages); }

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

// Builds the reply in room, storage of the header's entries, mostPlayers
// entries and, for a validated query, one spare for the echo, and sends
// it; nothing when there are no players.
void SendStatusReply(const ExtDatagram& packet, const RequestProof& proof, RosterEntry* room,
                     uint32_t mostPlayers) {
  const uint32_t players = WriteRosterEntries(room + kHeaderEntries, mostPlayers);
  if (players == 0) return;
  auto* bytes = reinterpret_cast<uint8_t*>(room);
  WriteStatusReplyHeader(bytes);
  SendProvenReply(packet, proof, bytes, StatusReplySize(players));
}

// The HostTextQuery string, cut to a name field; a null string is empty.
void CopyServerText(char (&field)[kNameFieldSize]) {
  std::memset(field, 0, sizeof field);
  const char* text = HostTextQuery();
  if (text == nullptr) return;
  for (uint32_t i = 0; i + 1 < kNameFieldSize && text[i] != '\0'; ++i) field[i] = text[i];
}

// An unvalidated reply on this thread's stack; a validated one in a
// buffer of the module's, unanswered when every buffer is taken.
void AnswerStatusQuery(const ExtDatagram& packet, const RequestProof& proof) {
  if (proof.state != ProofState::Validated) {
    RosterEntry room[kHeaderEntries + kMostUnprovenPlayers];
    return SendStatusReply(packet, proof, room, kMostUnprovenPlayers);
  }
  const ClaimedStatusReply claimed;
  if (claimed.entries() != nullptr) SendStatusReply(packet, proof, claimed.entries(), kMostEchoedPlayers);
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
