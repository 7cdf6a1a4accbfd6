// The extension protocol's wire format: what travels between servers,
// clients and query tools over the host's UDP sockets. Little-endian; no
// length fields, strings end at their NUL and a datagram at its UDP length.
// This header depends on nothing of the host, so that tools speaking the
// protocol share it with the module.
#pragma once

#include <cstdint>

inline constexpr uint16_t ExtMagic = 0xF13A;  // bytes 3A F1

enum class ExtMessageType : uint16_t {
  RollRequest = 0,
  Unused = 1,
  RollDone = 2,
  StatusQuery = 3,
  FindPlayer = 4,
  ShowTextIfEnabled = 5,
  PlayerFound = 6,
  ShowText = 7,
  TextForPlayer = 8,
  TrapRequest = 9,
  Challenge = 10,
};

namespace ExtOffset {
inline constexpr uint32_t Magic = 0;       // u16
inline constexpr uint32_t Type = 2;        // u16
inline constexpr uint32_t PlayerId = 4;    // u32, RollRequest and TrapRequest
inline constexpr uint32_t RollFlags = 8;   // u8, RollRequest
inline constexpr uint32_t Payload = 4;     // name or text of types 4, 5, 7, 8
inline constexpr uint32_t OptionWord = 4;  // u32, StatusQuery reply
inline constexpr uint32_t Status = 8;      // 64 bytes, StatusQuery reply
inline constexpr uint32_t Roster = 72;     // 18 bytes a player, StatusQuery reply
}  // namespace ExtOffset

inline constexpr uint32_t kExtHeaderSize = 4;      // magic and type
inline constexpr uint32_t kRequestHeaderSize = 8;  // magic, type and playerId
inline constexpr uint32_t kRollRequestSize = 9;
inline constexpr uint32_t kTrapRequestSize = 8;
inline constexpr uint32_t kRollDoneSize = 4;
inline constexpr uint32_t kPlayerFoundSize = 22;
inline constexpr uint32_t kStatusRecordSize = 64;
inline constexpr uint32_t kStatusReplyHeaderSize = 72;  // header, option word, status

// A request that proves its source ends with a trailer of 16 bytes, after
// its own fields: the magic "KVC1", an 8-byte cookie and a 4-byte nonce of
// the requester's choosing. A cookie of eight zero bytes asks for one.
// Instances that know nothing of the trailer ignore these bytes.
inline constexpr uint8_t kProofMagic[4] = {0x4B, 0x56, 0x43, 0x31};  // "KVC1"
inline constexpr uint32_t kProofMagicSize = 4;
inline constexpr uint32_t kCookieSize = 8;
inline constexpr uint32_t kNonceSize = 4;
inline constexpr uint32_t kProofTrailerSize = kProofMagicSize + kCookieSize + kNonceSize;
namespace ProofOffset {  // within the trailer
inline constexpr uint32_t Magic = 0;
inline constexpr uint32_t Cookie = 4;
inline constexpr uint32_t Nonce = 12;
}  // namespace ProofOffset

// Challenge (type 10), server to the source of a request with a trailer:
// the header, the cookie for that source and the request's nonce.
inline constexpr uint32_t kChallengeSize = 16;
namespace ChallengeOffset {
inline constexpr uint32_t Cookie = 4;
inline constexpr uint32_t Nonce = 12;
}  // namespace ChallengeOffset

// Every reply to a request that carried a trailer ends with the echo: the
// magic and the request's nonce.
inline constexpr uint32_t kEchoSize = kProofMagicSize + kNonceSize;
namespace EchoOffset {  // within the echo
inline constexpr uint32_t Magic = 0;
inline constexpr uint32_t Nonce = 4;
}  // namespace EchoOffset

// A cookie belongs to a time slot of 30 seconds and is taken in its own
// slot and the next.
inline constexpr uint32_t kCookieSlotMilliseconds = 30000;

// rollFlags of a RollRequest.
inline constexpr uint8_t kRollForward = 0x01;
inline constexpr uint8_t kRollFromKey = 0x10;

// A name: OEM code page, at most 15 characters and the NUL.
inline constexpr uint32_t kNameFieldSize = 16;
// A message text: one byte a character (ISO 8859-1), at most 59 shown.
inline constexpr uint32_t kTextFieldSize = 60;

// One player of a roster, as the StatusQuery reply and PlayerFound carry it.
struct RosterEntry {
  uint8_t side;
  uint8_t objectByte;
  char name[kNameFieldSize];
};
static_assert(sizeof(RosterEntry) == 18, "roster entries follow each other without a gap");
inline constexpr uint32_t kRosterEntrySize = sizeof(RosterEntry);

// The fields of the 64-byte status record as the wire carries them. The
// values are the host's, copied unchanged; their meaning is the host's too.
enum class StatusFieldKind : uint8_t { Text, U8, U16, U32 };
struct StatusField {
  uint8_t offset;
  StatusFieldKind kind;  // a text takes 16 bytes, NUL-terminated
};
inline constexpr uint32_t kStatusTextSize = 16;
inline constexpr StatusField kStatusFields[] = {
    {0, StatusFieldKind::Text}, {16, StatusFieldKind::U16}, {18, StatusFieldKind::Text},
    {34, StatusFieldKind::U8},  {35, StatusFieldKind::U8},  {36, StatusFieldKind::U8},
    {37, StatusFieldKind::U8},  {38, StatusFieldKind::U8},  {40, StatusFieldKind::U16},
    {42, StatusFieldKind::U16}, {44, StatusFieldKind::U8},  {45, StatusFieldKind::U8},
    {48, StatusFieldKind::U32}, {52, StatusFieldKind::U16}, {54, StatusFieldKind::U16},
    {56, StatusFieldKind::U16}, {58, StatusFieldKind::U16}, {60, StatusFieldKind::U8},
    {62, StatusFieldKind::U16},
};

inline constexpr uint32_t StatusReplySize(uint32_t players) {
  return kStatusReplyHeaderSize + kRosterEntrySize * players;
}

// Written over the first 16 bytes of every extension packet before the host
// sees it: the host takes these bytes as a datagram of its own that has no
// effect.
inline constexpr uint8_t NeutralPacket[16] = {0x01, 0x03, 0x3F, 0x0A, 0x01, 0x00, 0x00, 0x00,
                                              0x5B, 0x01, 0x00, 0x00, 0x62, 0x5B, 0xA5, 0x02};
