#include "protocol/Roster.h"

#include <cstring>

#include "host/HostBindings.h"
#include "host/HostRecords.h"

namespace {

// Room for a host name a little longer than any name on the wire, so that
// an overlong host name is seen as such and never matches a cut request.
inline constexpr uint32_t kLookupScratchSize = 20;

const uint16_t* HostNameOf(const uint8_t* player) {
  return reinterpret_cast<const uint16_t*>(player + PlayerField::Name);
}

// The byte at offset 4 of the player's host object; 0 when the host knows
// no object of the player's id.
uint8_t ObjectByteOf(const uint8_t* object) {
  return object == nullptr ? 0 : FieldAt<uint8_t>(object, ObjectField::Byte);
}

uint8_t* ObjectOf(const uint8_t* player) {
  return HostObjectById(FieldAt<uint32_t>(player, PlayerField::ObjectId));
}

void FillFromPlayer(RosterEntry& entry, const uint8_t* player, const uint8_t* object) {
  entry.objectByte = ObjectByteOf(object);
  entry.side = FieldAt<uint8_t>(player, PlayerField::Side);
}

// A name on the wire ends inside its 16-byte field.
bool IsWireName(const char (&name)[kNameFieldSize]) {
  return std::memchr(name, 0, kNameFieldSize) != nullptr;
}

// The player's name in the OEM code page equals name, byte for byte up to
// and including the NUL.
bool HasName(const uint8_t* player, const char (&name)[kNameFieldSize]) {
  char converted[kLookupScratchSize];
  if (!PlatformWideToOem(HostNameOf(player), converted, sizeof converted)) return false;
  return std::strcmp(converted, name) == 0;
}

// The first player in walk order named as entry.name, or null.
uint8_t* FindNamedPlayer(const RosterEntry& entry) {
  if (!IsWireName(entry.name)) return nullptr;
  for (uint8_t* player = HostFirstPlayer(); player != nullptr; player = HostNextPlayer(player)) {
    if (HasName(player, entry.name)) return player;
  }
  return nullptr;
}

// The roster entry of one player.
RosterEntry EntryOfPlayer(const uint8_t* player) {
  RosterEntry entry{};
  entry.side = FieldAt<uint8_t>(player, PlayerField::Side);
  entry.objectByte = ObjectByteOf(ObjectOf(player));
  // A host name longer than the field is cut to 15 characters.
  PlatformWideToOem(HostNameOf(player), entry.name, kNameFieldSize);
  return entry;
}

}  // namespace

uint32_t SnapshotRoster(Roster& roster) {
  roster.clear();
  return AppendRosterEntries(roster, UINT32_MAX);
}

uint32_t AppendRosterEntries(Roster& roster, uint32_t limit) {
  uint32_t appended = 0;
  // The host is asked for no player past the limit.
  for (uint8_t* player = limit == 0 ? nullptr : HostFirstPlayer(); player != nullptr;
       player = HostNextPlayer(player)) {
    if (!roster.push_back(EntryOfPlayer(player))) {
      roster.clear();
      return 0;
    }
    if (++appended == limit) break;
  }
  return appended;
}

uint8_t FindPlayerByName(RosterEntry& entry) {
  const uint8_t* player = FindNamedPlayer(entry);
  if (player == nullptr) return 0;
  FillFromPlayer(entry, player, ObjectOf(player));
  return 1;
}

uint8_t FindPlayerRecordByName(RosterEntry& entry, uint8_t*& foundPlayer, uint8_t*& foundObject) {
  foundPlayer = FindNamedPlayer(entry);
  if (foundPlayer == nullptr) return 0;
  foundObject = ObjectOf(foundPlayer);
  FillFromPlayer(entry, foundPlayer, foundObject);
  return 1;
}
