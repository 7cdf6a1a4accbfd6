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

inline constexpr uint32_t kRosterReserve = 256;

bool AnswersQueries() { return HostModeTest(1) != 0 && IsOptionSet(OptionBit::ExtensionMessages); }

// Whole roster entries that fit behind the reply's fixed part.
uint32_t RosterEntriesThatFit(uint32_t capacity) {
  return capacity < kStatusReplyHeaderSize ? 0 : (capacity - kStatusReplyHeaderSize) / kRosterEntrySize;
}

void WriteStatusReply(ExtDatagram& packet, const Roster& roster, uint32_t entries) {
  uint8_t status[kStatusRecordSize] = {};
  BuildStatusRecord(status);
  SetFieldAt<uint32_t>(packet.buffer, ExtOffset::OptionWord, ReadOptionFlags());
  std::memcpy(packet.buffer + ExtOffset::Status, status, sizeof status);
  std::memcpy(packet.buffer + ExtOffset::Roster, roster.data(), entries * kRosterEntrySize);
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
  // A reply carries at least one player; with too little room for one,
  // there is no reply.
  const uint32_t fit = RosterEntriesThatFit(packet.capacity);
  if (fit == 0) return;
  Roster roster;
  // One allocation for any roster of up to a full server's players, however
  // few of them the reply can carry. Without memory for the roster the
  // query goes unanswered.
  if (!roster.reserve(kRosterReserve)) return;
  const uint32_t players = SnapshotRoster(roster);
  const uint32_t entries = players < fit ? players : fit;
  if (entries == 0) return;
  WriteStatusReply(packet, roster, entries);
  SendReply(packet, StatusReplySize(entries));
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
