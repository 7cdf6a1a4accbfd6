#include "protocol/Roster.h"

#include <cstring>

#include "host/HostBindings.h"
#include "host/HostRecords.h"
#include "platform/OemConversion.h"

namespace {

const uint16_t* HostNameOf(const uint8_t* player) {
  return reinterpret_cast<const uint16_t*>(player + PlayerField::Name);
}

// The byte at offset 4 of the player's host object; 0 when the host knows
// no object of the player's id.
uint8_t ObjectByteOf(const uint8_t* object) {
  return object == nullptr ? 0 : FieldAt<uint8_t>(object, ObjectField::Byte);
}

// Inline in the walk, where it runs once a player.
__attribute__((always_inline)) inline uint8_t* ObjectOf(const uint8_t* player) {
  return HostObjectById(FieldAt<uint32_t>(player, PlayerField::ObjectId));
}

void FillFromPlayer(RosterEntry& entry, const uint8_t* player, const uint8_t* object) {
  entry.objectByte = ObjectByteOf(object);
  entry.side = FieldAt<uint8_t>(player, PlayerField::Side);
}

// A wanted name as the lookup compares a host name with it, in step, unit
// against byte. units: each byte below 0x80 as the unit that is its own
// byte, and in place of any other byte a value that no unit has; oem: the
// bytes as the table gives them. Both end at the name's length with a
// value that neither a unit nor a table byte has, so that a run of equal
// ones stops there at the latest.
inline constexpr uint32_t kNoUnit = 0x10000;
inline constexpr uint32_t kNoByte = 0x100;

struct WantedName {
  const char* bytes;  // the wire name, NUL-terminated inside its field
  uint32_t length;
  uint32_t units[kNameFieldSize];
  uint32_t oem[kNameFieldSize];
};

void PrepareWantedName(const char (&name)[kNameFieldSize], WantedName& wanted) {
  wanted.bytes = name;
  uint32_t at = 0;
  for (; name[at] != '\0'; ++at) {
    const auto byte = static_cast<uint8_t>(name[at]);
    wanted.units[at] = byte < 0x80 ? byte : kNoUnit;
    wanted.oem[at] = byte;
  }
  wanted.length = at;
  wanted.units[at] = kNoUnit;
  wanted.oem[at] = kNoByte;
}

// A name on the wire ends inside its 16-byte field.
bool IsWireName(const char (&name)[kNameFieldSize]) {
  return std::memchr(name, 0, kNameFieldSize) != nullptr;
}

// The player's name converted whole by the platform equals the wanted one.
bool HasConvertedName(const uint16_t* name, const WantedName& wanted) {
  char converted[kNameFieldSize];
  if (!PlatformWideToOem(name, converted, sizeof converted)) return false;
  for (uint32_t at = 0;; ++at) {
    if (converted[at] != wanted.bytes[at]) return false;
    if (converted[at] == '\0') return true;
  }
}

// HasName from the first unit of 0x80 or more on, at at (a place before
// the wanted NUL): unit and byte in step while the table gives the wanted
// bytes, then while the units are the wanted bytes below 0x80, and so on. A
// unit that the table does not hold leaves the whole name to the platform's
// conversion. Out of line: the common names never come here.
__attribute__((noinline)) bool HasNameFrom(const uint16_t* name, const WantedName& wanted, uint32_t at) {
  for (;;) {
    const uint8_t byte = OemByteOfUnit[name[at]];
    if (byte == 0) return HasConvertedName(name, wanted);
    if (byte != wanted.oem[at]) return false;
    ++at;
    while (OemByteOfUnit[name[at]] == wanted.oem[at]) ++at;
    while (name[at] == wanted.units[at]) ++at;
    if (at == wanted.length) return name[at] == 0;
    // A unit below 0x80 is its own byte, the NUL among them: not the
    // wanted byte here.
    if (name[at] < 0x80) return false;
  }
}

// The player's name in the OEM code page equals the wanted one, byte for
// byte up to and including the NUL. Unit and byte go in step while the
// units are the wanted bytes below 0x80 (then HasNameFrom goes on); no unit
// past the name's NUL is read.
bool HasName(const uint8_t* player, const WantedName& wanted) {
  const uint16_t* name = HostNameOf(player);
  // Tested at the loop's end, which the build for size keeps so: four
  // instructions a unit.
  uint32_t at = UINT32_MAX;
  uint32_t unit;
  do {
    unit = name[++at];
  } while (unit == wanted.units[at]);
  if (at == wanted.length) return unit == 0;
  if (unit < 0x80) return false;
  return HasNameFrom(name, wanted, at);
}

// The first player in walk order named as entry.name, or null.
uint8_t* FindNamedPlayer(const RosterEntry& entry) {
  if (!IsWireName(entry.name)) return nullptr;
  WantedName wanted;
  PrepareWantedName(entry.name, wanted);
  for (uint8_t* player = HostFirstPlayer(); player != nullptr; player = HostNextPlayer(player)) {
    if (HasName(player, wanted)) return player;
  }
  return nullptr;
}

// One player's roster entry, written where it lies, its name converted by
// nameToField.
template <typename NameToField>
__attribute__((always_inline)) inline void FillEntryOfPlayer(RosterEntry& entry, const uint8_t* player,
                                                             NameToField nameToField) {
  entry.side = FieldAt<uint8_t>(player, PlayerField::Side);
  entry.objectByte = ObjectByteOf(ObjectOf(player));
  // A host name longer than the field is cut to 15 characters.
  nameToField(HostNameOf(player), entry.name);
}

// The name conversions of the two walks. A host player's name storage holds
// 16 units, as the host's names are at most 15 characters, so the walk
// with SSE2 reads all 16 whatever the name's length.
struct NameUnitByUnit {
  bool operator()(const uint16_t* name, char (&field)[kNameFieldSize]) const {
    return ConvertNameToField(name, field);
  }
};
struct NameBySse2 {
  __attribute__((target("sse2"))) bool operator()(const uint16_t* name, char (&field)[kNameFieldSize]) const {
    return ConvertNameToFieldSse2(name, field);
  }
};

// Each entry is written where it lies in the roster's room, which grows as
// push_back grows it; the roster counts them when the room is used up and
// at the end.
template <typename NameToField>
__attribute__((always_inline)) inline uint32_t AppendEntries(Roster& roster, uint32_t limit,
                                                             NameToField nameToField) {
  uint32_t appended = 0;
  uint32_t counted = 0;
  uint32_t room = 0;
  RosterEntry* entry = nullptr;
  // The host is asked for no player past the limit.
  for (uint8_t* player = limit == 0 ? nullptr : HostFirstPlayer(); player != nullptr;
       player = HostNextPlayer(player)) {
    if (room == 0) {
      roster.extend(appended - counted);
      counted = appended;
      entry = roster.free_room(room);
      if (entry == nullptr) {
        roster.clear();
        return 0;
      }
    }
    FillEntryOfPlayer(*entry, player, nameToField);
    ++entry;
    --room;
    if (++appended == limit) break;
  }
  roster.extend(appended - counted);
  return appended;
}

// The walk into storage that holds room entries, each written where it
// lies.
template <typename NameToField>
__attribute__((always_inline)) inline uint32_t WriteEntries(RosterEntry* entries, uint32_t room,
                                                            NameToField nameToField) {
  uint32_t written = 0;
  // The host is asked for no player past the room.
  for (uint8_t* player = room == 0 ? nullptr : HostFirstPlayer(); player != nullptr;
       player = HostNextPlayer(player)) {
    FillEntryOfPlayer(entries[written], player, nameToField);
    if (++written == room) break;
  }
  return written;
}

// The replies' walk in two copies, compiled with and without SSE2: the SSE2
// one's conversion is inline in its loop, as its only use, in the build
// for size as well. The growing walk, which no reply uses, converts unit by
// unit (the same bytes).
__attribute__((noinline)) uint32_t AppendEntriesUnitByUnit(Roster& roster, uint32_t limit) {
  return AppendEntries(roster, limit, NameUnitByUnit{});
}
__attribute__((noinline)) uint32_t WriteEntriesUnitByUnit(RosterEntry* entries, uint32_t room) {
  return WriteEntries(entries, room, NameUnitByUnit{});
}
__attribute__((noinline, target("sse2"))) uint32_t WriteEntriesBySse2(RosterEntry* entries, uint32_t room) {
  return WriteEntries(entries, room, NameBySse2{});
}

}  // namespace

uint32_t SnapshotRoster(Roster& roster) {
  roster.clear();
  return AppendRosterEntries(roster, UINT32_MAX);
}

uint32_t AppendRosterEntries(Roster& roster, uint32_t limit) { return AppendEntriesUnitByUnit(roster, limit); }

// The walk's copy is chosen once a walk, by what the attach found.
uint32_t WriteRosterEntries(RosterEntry* entries, uint32_t room) {
  return NamesBySse2 ? WriteEntriesBySse2(entries, room) : WriteEntriesUnitByUnit(entries, room);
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
