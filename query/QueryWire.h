// What korvane-query puts on the wire and reads back, in the extension
// protocol's own format (protocol/ExtPacket.h). Inputs are checked before
// anything is encoded: a request is sent whole or not at all.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/ExtPacket.h"

using Bytes = std::vector<uint8_t>;

// A name or text in its wire bytes, or why it cannot be sent.
struct WireString {
  std::string bytes;
  std::string error;  // empty when bytes can be sent
};

// A player name: 1 to 15 bytes in the names' code page (NameCodePage).
WireString EncodeName(const std::string& utf8);
// A message text: ISO 8859-1, at most 59 characters.
WireString EncodeText(const std::string& utf8);

Bytes EncodeStatusQuery();
Bytes EncodeFindPlayer(const std::string& nameBytes);
Bytes EncodeShowText(const std::string& textBytes, bool onlyIfEnabled);
Bytes EncodeTextForPlayer(const std::string& nameBytes, const std::string& textBytes);

struct StatusReply {
  uint32_t optionWord = 0;
  std::array<uint8_t, kStatusRecordSize> status{};
  std::vector<RosterEntry> roster;
};

struct PlayerFoundReply {
  uint8_t side = 0;
  uint8_t objectByte = 0;
  std::string text;  // the server's bytes, up to their NUL
};

// False, with the reason in error, for a datagram that is not a well-formed
// reply of that kind.
bool DecodeStatusReply(const Bytes& datagram, StatusReply* reply, std::string* error);
bool DecodePlayerFound(const Bytes& datagram, PlayerFoundReply* reply, std::string* error);

// A Challenge as a server sends it: exactly 16 bytes, the header with
// type 10, the cookie for the asking source and the nonce of the request
// it answers. False for any other datagram.
struct ChallengeReply {
  std::array<uint8_t, kCookieSize> cookie{};
  uint32_t nonce = 0;
};
bool DecodeChallenge(const uint8_t* data, size_t size, ChallengeReply* challenge);

// An answer of type answerType (StatusQuery or PlayerFound) that ends with
// the echo of its request: the answer's own length (22, or 72 + 18 a
// player with at least one) and 8 more, the last 8 the magic and the
// request's nonce. False for any other datagram; else answerSize is the
// length without the echo. The answer itself is not looked at.
bool SplitEcho(const uint8_t* data, size_t size, ExtMessageType answerType, size_t* answerSize,
               uint32_t* nonce);

// A NUL-terminated field of at most size bytes, without its NUL.
std::string FieldString(const uint8_t* field, size_t size);
