// Layouts of the host records that the module reads: byte offsets of the
// fields it uses, as the supported host build has them. The host owns these
// records; the module reads them through FieldAt and PointerAt and changes
// them only through host functions.
#pragma once

#include <cstdint>

#include "host/HostMemory.h"

// The player entity; a host object holds its entity 48 bytes before it.
namespace EntityField {
inline constexpr uint32_t Tag = 36;         // u32, handed on to the refusal sound
inline constexpr uint32_t FirstItem = 504;  // item record pointer, null when empty
inline constexpr uint32_t Character = 748;  // character record pointer
}  // namespace EntityField

inline constexpr uint32_t kObjectEntityDistance = 48;

namespace ObjectField {
inline constexpr uint32_t Byte = 4;  // u8, reported as a player's objectByte
}  // namespace ObjectField

namespace CharacterField {
inline constexpr uint32_t State = 88;     // u8; 1 blocks roll and trap
inline constexpr uint32_t Wielded = 104;  // item record pointer, null when none
inline constexpr uint32_t Player = 276;   // player record pointer
}  // namespace CharacterField

namespace PlayerField {
inline constexpr uint32_t ObjectId = 2060;    // u32
inline constexpr uint32_t Side = 2251;        // u8, 0 or 1
inline constexpr uint32_t PairFirst = 3632;   // u32
inline constexpr uint32_t PairSecond = 3636;  // u32
inline constexpr uint32_t Status = 3680;      // u8; bits 0x01 and 0x02 block roll and trap
inline constexpr uint32_t Name = 4704;        // NUL-terminated UTF-16
}  // namespace PlayerField

inline constexpr uint8_t kPlayerStatusBlocked = 0x01 | 0x02;
inline constexpr uint8_t kCharacterStateBlocked = 1;

namespace ItemField {
inline constexpr uint32_t Type = 4;        // u8
inline constexpr uint32_t Kind = 10;       // u8; 17 marks a trap item
inline constexpr uint32_t Next = 496;      // item record pointer, null at the end
inline constexpr uint32_t Previous = 500;  // item record pointer, null at the start
}  // namespace ItemField

// The host's link to the server.
namespace LinkField {
inline constexpr uint32_t Socket = 0;   // u32 socket handle
inline constexpr uint32_t Address = 4;  // 16-byte socket address
}  // namespace LinkField

// The entity that a host object holds, or null for no object.
inline uint8_t* EntityOfObject(uint8_t* object) {
  return object == nullptr ? nullptr : object - kObjectEntityDistance;
}

inline uint8_t* CharacterOf(const uint8_t* entity) { return PointerAt(entity, EntityField::Character); }

inline uint8_t* PlayerRecordOf(const uint8_t* entity) {
  return PointerAt(CharacterOf(entity), CharacterField::Player);
}

// The address dialog's record: module storage that the host fills and uses
// while the dialog is open; the module sets only the event handler.
inline constexpr uint32_t kAddressDialogRecordSize = 512;

namespace AddressDialogField {
inline constexpr uint32_t Handler = 376;  // code pointer, the dialog's event handler
}  // namespace AddressDialogField

// The record of a server search (notice 260): three words handed on with
// every probe.
namespace ServerSearchField {
inline constexpr uint32_t First = 0;   // u32, low 16 bits used
inline constexpr uint32_t Second = 4;  // u32
inline constexpr uint32_t Third = 8;   // u32
}  // namespace ServerSearchField
