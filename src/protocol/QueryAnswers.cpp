// The server's answers to query tools: its status with the roster, and one
// player found by name. Both can be drawn by a forged source, so every query
// that passes its gates draws on the sender's reply allowance before any
// lookup, whether or not it finds anyone; a sender without allowance is not
// even looked up for.
#include <cstring>

#include "host/HostBindings.h"
#include "options/OptionBits.h"
#include "protocol/ExtHandlers.h"
#include "protocol/ReplyRateLimit.h"
#include "protocol/Roster.h"
#include "protocol/StatusRecord.h"

namespace {

// The status reply is built in storage of the module's own, whatever the
// host's buffer holds: the header takes the room of the first few roster
// entries, the players follow. One allocation for a roster of up to a full
// server's players; a larger one grows as it is walked.
inline constexpr uint32_t kHeaderEntries = kStatusReplyHeaderSize / kRosterEntrySize;
static_assert(kHeaderEntries * kRosterEntrySize == kStatusReplyHeaderSize, "the header fills whole entries");
inline constexpr uint32_t kRosterReserve = 256;

// A reply is one UDP datagram: the first players of the walk that fit.
inline constexpr uint32_t kLargestDatagram = 65507;
inline constexpr uint32_t kMostRepliedPlayers =
    (kLargestDatagram - kStatusReplyHeaderSize) / kRosterEntrySize;
static_assert(StatusReplySize(kMostRepliedPlayers) <= kLargestDatagram, "3635 players at most");

bool AnswersQueries() { return HostModeTest(1) != 0 && IsOptionSet(OptionBit::ExtensionMessages); }

// Header entries' room for the header, then the roster; the number of
// players, 0 when there are none or the memory cannot be had.
uint32_t SnapshotReplyRoster(Roster& reply) {
  if (!reply.reserve(kHeaderEntries + kRosterReserve)) return 0;
  for (uint32_t i = 0; i < kHeaderEntries; ++i) {
    if (!reply.push_back(RosterEntry{})) return 0;
  }
  return AppendRosterEntries(reply, kMostRepliedPlayers);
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

}  // namespace

void HandleStatusQuery(ExtDatagram& packet) {
  if (!AnswersQueries() || !DrawPacketReplyAllowance(packet)) return;
  Roster reply;
  const uint32_t players = SnapshotReplyRoster(reply);
  if (players == 0) return;
  auto* bytes = reinterpret_cast<uint8_t*>(reply.data());
  WriteStatusReplyHeader(bytes);
  SendReplyFrom(packet, bytes, StatusReplySize(players));
}

void HandleFindPlayer(ExtDatagram& packet) {
  if (!AnswersQueries() || packet.capacity < kPlayerFoundSize || !DrawPacketReplyAllowance(packet)) return;
  RosterEntry lookup{};
  // A name that does not fit its field is nobody's.
  if (ReadPacketString(packet, ExtOffset::Payload, lookup.name, kNameFieldSize) >= kNameFieldSize) return;
  if (FindPlayerByName(lookup) == 0) return;
  CopyServerText(lookup.name);
  SetFieldAt<uint16_t>(packet.buffer, ExtOffset::Type, static_cast<uint16_t>(ExtMessageType::PlayerFound));
  std::memcpy(packet.buffer + ExtOffset::Payload, &lookup, sizeof lookup);
  SendReply(packet, kPlayerFoundSize);
}
