// The server's player roster, and the lookup of one player by name.
#pragma once

#include <cstdint>

#include "platform/HeapArray.h"
#include "protocol/ExtPacket.h"

using Roster = HeapArray<RosterEntry>;

// Empties roster, then appends one entry per host player in the order of
// the host's player walk; the number of entries. When the roster cannot
// grow for lack of memory it is left empty and the result is 0: a partial
// roster would misstate the server.
uint32_t SnapshotRoster(Roster& roster);

// Appends one entry per host player, in walk order, behind what roster
// holds, until limit entries were appended; the number appended. When the
// roster cannot grow for lack of memory it is left empty and the result
// is 0.
uint32_t AppendRosterEntries(Roster& roster, uint32_t limit);

// Writes one entry per host player, in walk order, into entries, until
// room entries were written; the number written. Storage of the caller's
// own: nothing is allocated.
uint32_t WriteRosterEntries(RosterEntry* entries, uint32_t room);

// The first player in walk order whose converted name equals entry.name
// exactly: fills side and objectByte and gives 1. Without a match the entry
// is left untouched and the result is 0.
uint8_t FindPlayerByName(RosterEntry& entry);

// As FindPlayerByName; on a match foundPlayer is the player record and
// foundObject its host object. Without a match foundPlayer is null and
// foundObject is not written.
uint8_t FindPlayerRecordByName(RosterEntry& entry, uint8_t*& foundPlayer, uint8_t*& foundObject);
