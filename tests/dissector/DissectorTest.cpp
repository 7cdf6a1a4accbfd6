// The Wireshark dissector (tools/wireshark/korvane.lua) against a capture
// of every extension message, malformed and truncated ones and the host's
// own traffic, built from the protocol's wire-format header and read back
// through tshark's PDML output. Requests with and without the proof
// trailer, replies with and without the echo, Challenge, and requests whose
// last bytes look like a trailer but are none.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../native/TestDirectory.h"
#include "Capture.h"
#include "Pdml.h"
#include "protocol/ExtPacket.h"

namespace {

// ToServer and ToClient swap these two ports, so a request and its reply form one UDP
// conversation. The link tests rely on that, as they expect an answer from another server port to
// stay unlinked.
inline constexpr uint16_t kServerPort = 47001;
inline constexpr uint16_t kClientPort = 47002;

// Little-endian stores into a datagram, which grows to hold them.
void Store(Bytes& datagram, uint32_t offset, uint32_t value, uint32_t width) {
  // Growth fills with zeros, and a store inside the datagram leaves its size alone. The width is
  // at most 4, since shifting a 32-bit value by 32 or more is undefined. Storing 0x12345678 with
  // width 4 gives the bytes 78 56 34 12.
  if (datagram.size() < offset + width) datagram.resize(offset + width);
  for (uint32_t i = 0; i < width; ++i) datagram[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Adds no NUL of its own. A caller that wants one appends '\0' to the string, which then counts in
// text.size() and is copied with the rest.
void StoreText(Bytes& datagram, uint32_t offset, const std::string& text) {
  if (datagram.size() < offset + text.size()) datagram.resize(offset + text.size());
  std::memcpy(datagram.data() + offset, text.data(), text.size());
}

// A message of `size` bytes with its header.
Bytes Message(uint16_t type, uint32_t size) {
  // Bytes that are not stored later stay zero. A size below the header would be grown again by the
  // two stores, so messages cut inside the header are made with Truncated afterwards.
  Bytes datagram(size);
  Store(datagram, ExtOffset::Magic, ExtMagic, 2);
  Store(datagram, ExtOffset::Type, type, 2);
  return datagram;
}

// The named types go through here; the overload above takes a bare number, so that a case can send
// 256, a value whose low byte alone would read as type 0.
Bytes Message(ExtMessageType type, uint32_t size) { return Message(static_cast<uint16_t>(type), size); }

// A header followed by NUL-terminated strings (and, where `terminated` is
// false, a last string without its NUL).
Bytes WithStrings(ExtMessageType type, const std::vector<std::string>& strings, bool terminated = true) {
  // Starts with the bare header, and each string is stored at the current end, right behind the
  // NUL before it. An empty list gives a message that ends after its header.
  Bytes datagram = Message(type, kExtHeaderSize);
  for (size_t i = 0; i < strings.size(); ++i) {
    StoreText(datagram, static_cast<uint32_t>(datagram.size()), strings[i]);
    // Leaves out the NUL of the last string alone: {"Bob", "hi"} with terminated false gives Bob,
    // NUL, hi, and the name in front still ends properly.
    if (terminated || i + 1 < strings.size()) datagram.push_back(0);
  }
  return datagram;
}

Bytes RollRequest(uint32_t playerId, uint8_t flags) {
  // Nine bytes: the header, four of playerId and the flags last. Cutting one byte off therefore
  // loses the flags and keeps a whole playerId, which is the one-byte-short case below.
  Bytes datagram = Message(ExtMessageType::RollRequest, kRollRequestSize);
  Store(datagram, ExtOffset::PlayerId, playerId, 4);
  Store(datagram, ExtOffset::RollFlags, flags, 1);
  return datagram;
}

Bytes TrapRequest(uint32_t playerId) {
  Bytes datagram = Message(ExtMessageType::TrapRequest, kTrapRequestSize);
  Store(datagram, ExtOffset::PlayerId, playerId, 4);
  return datagram;
}

RosterEntry Entry(uint8_t side, uint8_t objectByte, const char* name, const char* leftover = "") {
  RosterEntry entry{};
  entry.side = side;
  entry.objectByte = objectByte;
  // The bytes after the NUL hold what a longer name left there.
  std::strncpy(entry.name, leftover, sizeof entry.name);
  // Copies the name with its NUL over the leftover, so "Bob" over "Alice" gives Bob, NUL, e and
  // then NULs. A reader that goes on past the first NUL would show the e. The copy is not bounded
  // by the field, so a name has at most 15 characters.
  std::memcpy(entry.name, name, std::strlen(name) + 1);
  return entry;
}

// An entry whose name fills its 16 bytes, without a NUL.
RosterEntry FullEntry(uint8_t side, uint8_t objectByte, const char (&name)[kNameFieldSize + 1]) {
  RosterEntry entry{};
  entry.side = side;
  entry.objectByte = objectByte;
  // The parameter is a reference to an array of exactly kNameFieldSize + 1 characters, so a
  // literal of any length other than 16 does not compile. The literal's own NUL is the one
  // character not copied.
  std::memcpy(entry.name, name, kNameFieldSize);
  return entry;
}

// Copies the struct as it lies in memory, so RosterEntry has to have the wire layout without
// padding. It does not grow the datagram: the caller has sized it for the entry beforehand.
void StoreEntry(Bytes& datagram, uint32_t offset, const RosterEntry& entry) {
  std::memcpy(datagram.data() + offset, &entry, sizeof entry);
}

// A reply as the server writes it, with the status record's numbers chosen
// so that each shows which offset it was read from.
Bytes StatusReply(uint32_t optionWord, const std::vector<RosterEntry>& roster) {
  // Sized from the roster up front, as StoreEntry writes into existing bytes. One player gives 90
  // bytes: 4 of header, 4 of option word, 64 of status record and 18 of roster entry.
  Bytes datagram =
      Message(ExtMessageType::StatusQuery, StatusReplySize(static_cast<uint32_t>(roster.size())));
  Store(datagram, ExtOffset::OptionWord, optionWord, 4);
  const uint32_t status = ExtOffset::Status;
  // The fill goes in first and the known fields are stored over it. What stays 0xEE is what the
  // tree shows as reserved (bytes 39, 46, 47 and 61), along with the bytes behind the NUL of each
  // text, which must not appear in the text.
  for (uint32_t i = 0; i < kStatusRecordSize; ++i) datagram[status + i] = 0xEE;  // reserved, after NULs
  StoreText(datagram, status + 0, std::string("Arena of Dusk") + '\0');
  // Offset times 1001, as with the other words below: 16 * 1001 = 16016.
  Store(datagram, status + 16, 16016, 2);
  StoreText(datagram, status + 18, std::string("Pass") + '\0');
  // Each of these bytes holds its own offset, so a dissector that reads byte 35 where it should
  // read 34 shows 35 under the wrong field and the case fails.
  for (uint32_t offset : {34u, 35u, 36u, 37u, 38u, 44u, 60u}) Store(datagram, status + offset, offset, 1);
  Store(datagram, status + 45, 36, 1);
  // Words hold their offset times 1001, up to 62 * 1001 = 62062, which still fits 16 bits. The
  // factor makes both bytes of a word matter, so reading one byte or the wrong order gives another
  // number.
  for (uint32_t offset : {40u, 42u, 52u, 54u, 56u, 58u, 62u})
    Store(datagram, status + offset, offset * 1001, 2);
  // 65540 is 0x10004, too large for 16 bits: a field read two bytes wide would show 4.
  Store(datagram, status + 48, 65540, 4);
  for (size_t i = 0; i < roster.size(); ++i)
    StoreEntry(datagram, ExtOffset::Roster + static_cast<uint32_t>(i) * kRosterEntrySize, roster[i]);
  return datagram;
}

// The reply the server writes over a FindPlayer: the header and one roster
// entry whose name field holds the server's text.
Bytes PlayerFound(uint8_t side, uint8_t objectByte, const char* text, const char* leftover = "") {
  // Starts from zeros and gets one roster entry behind the header, 4 + 18 = 22 bytes, the length
  // that the truncated case quotes.
  Bytes datagram = Message(ExtMessageType::PlayerFound, kPlayerFoundSize);
  RosterEntry found{};
  found.side = side;
  found.objectByte = objectByte;
  std::strncpy(found.name, leftover, sizeof found.name);
  // Copies the text with its NUL, or the first 16 bytes when it is longer. "host text" over
  // "leftover bytes!" leaves "ytes!" behind the NUL, while "0123456789abcdefXYZ" fills the field
  // up to f and leaves no NUL in it.
  std::memcpy(found.name, text, std::min(std::strlen(text) + 1, sizeof found.name));
  StoreEntry(datagram, ExtOffset::Payload, found);
  return datagram;
}

Bytes Truncated(Bytes datagram, size_t size) {
  // Takes its own copy, so the caller's message stays whole. A size above the datagram's would pad
  // it with zeros instead of cutting it.
  datagram.resize(size);
  return datagram;
}

Bytes Extended(Bytes datagram, const Bytes& tail) {
  datagram.insert(datagram.end(), tail.begin(), tail.end());
  return datagram;
}

std::string Repeated(char letter, size_t count) { return std::string(count, letter); }

using Cookie = std::array<uint8_t, kCookieSize>;
using Nonce = std::array<uint8_t, kNonceSize>;
// All zeros is the cookie of a request that asks for a challenge; the expected cookie state below
// says so. Any other value counts as set.
inline constexpr Cookie kZeroCookie = {};
// Eight different bytes, so that a swapped or shifted read shows in the expected text. The nonce
// below shares none of them, which tells the two fields apart.
inline constexpr Cookie kSomeCookie = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
inline constexpr Nonce kSomeNonce = {0x0A, 0x0B, 0x0C, 0x0D};

// A request with the proof trailer after its own fields.
Bytes WithProof(Bytes request, const Cookie& cookie, const Nonce& nonce) {
  // Sixteen bytes at the very end: 4 of magic, 8 of cookie and 4 of nonce. Whatever Extended has
  // put behind the request's fields ends up in front of the trailer and is expected as ignored
  // bytes.
  request.insert(request.end(), std::begin(kProofMagic), std::end(kProofMagic));
  request.insert(request.end(), cookie.begin(), cookie.end());
  request.insert(request.end(), nonce.begin(), nonce.end());
  return request;
}

// A reply with the echo of the request's nonce.
Bytes WithEcho(Bytes reply, const Nonce& nonce) {
  // The echo has the same magic but no cookie, so it is 8 bytes where a request's trailer is 16.
  reply.insert(reply.end(), std::begin(kProofMagic), std::end(kProofMagic));
  reply.insert(reply.end(), nonce.begin(), nonce.end());
  return reply;
}

Bytes Challenge(const Cookie& cookie, const Nonce& nonce) {
  // The cookie and the nonce sit at fixed offsets without the proof magic: 4 + 8 + 4 = 16 bytes.
  // Cut to 12, the message still holds its whole cookie but no nonce, and the case expects neither
  // to be shown.
  Bytes datagram = Message(ExtMessageType::Challenge, kChallengeSize);
  std::copy(cookie.begin(), cookie.end(), datagram.begin() + ChallengeOffset::Cookie);
  std::copy(nonce.begin(), nonce.end(), datagram.begin() + ChallengeOffset::Nonce);
  return datagram;
}

// One datagram and what tshark must show for it. A case is matched to its packet and its Info line
// by its place in the list, so each case has to produce exactly one of both.
struct Case {
  const char* title;
  CapturedDatagram datagram;
  std::string info;                  // the Info column
  std::vector<ShownField> expected;  // the korvane tree; empty: not an extension packet
};

CapturedDatagram ToServer(Bytes payload) { return {std::move(payload), kClientPort, kServerPort}; }
CapturedDatagram ToClient(Bytes payload) { return {std::move(payload), kServerPort, kClientPort}; }

// The fields every extension packet starts with.
std::vector<ShownField> Head(const char* type, const char* message) {
  // The magic is little-endian on the wire, 3A then F1. The last two cases rest on that: a lone 3A
  // and the order F1 3A must both be left to other dissectors.
  return {{"korvane.magic", "0xf13a"}, {"korvane.type", type}, {"korvane.message", message}};
}

// Joins expected fields in the order in which the tree shows them, which matters because the test
// compares the lists whole. A braced list cannot be an operand of +, which is why the cases spell
// out the vector type on the right.
std::vector<ShownField> operator+(std::vector<ShownField> head, const std::vector<ShownField>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// An expert item shows up as two fields in a row: the warning's own field without a value, then
// its message. A warning of another kind with the same text therefore still fails the comparison.
std::vector<ShownField> Warning(const char* field, const std::string& message) {
  return {{field, ""}, {"_ws.expert.message", message}};
}

// The trailer's fields with the test's nonce and a zero or a set cookie.
std::vector<ShownField> ProofFields(bool zeroCookie) {
  // The tree writes bytes with colons between them, while the Info suffixes below write the same
  // cookie and nonce as plain hex. A change to the test's cookie or nonce has to be made in both
  // forms.
  return {{"korvane.proof.magic", "KVC1"},
          {"korvane.cookie", zeroCookie ? "00:00:00:00:00:00:00:00" : "01:23:45:67:89:ab:cd:ef"},
          {"korvane.cookie.state",
           zeroCookie ? "zero: asks for a challenge" : "set: the server checks it against its key"},
          {"korvane.nonce", "0a:0b:0c:0d"}};
}
const char* const kZeroCookieInfo = "; proof nonce=0a0b0c0d zero cookie";
const char* const kSomeCookieInfo = "; proof nonce=0a0b0c0d cookie=0123456789abcdef";

// The fields of an echo: magic and nonce as in a trailer, without a cookie or its state. A reply
// whose echo was read as a trailer would show those two as well.
const std::vector<ShownField> kEchoFields = {{"korvane.proof.magic", "KVC1"},
                                             {"korvane.nonce", "0a:0b:0c:0d"}};
const char* const kEchoInfo = "; echo nonce=0a0b0c0d";

// The magic is passed as the hex of the four bytes found, such as 4b564332 for KVC2. The cases
// expect this warning when exactly 16 bytes follow the request; with 17 bytes of the same filler
// there is none.
std::string OtherMagic(const char* magic) {
  return std::string("16 bytes after the request where a proof trailer goes, beginning with ") + magic +
         " instead of 4b564331 (KVC1): the request counts as one without a trailer";
}

// The whole table is built anew on each call, and SetUpTestSuite and the test body each call it.
// Both must get the same cases in the same order, so nothing in here may depend on outside state.
// Expected fields follow the order of the tree: the head, the message's own fields, ignored bytes,
// warnings about them and then the trailer or echo.
std::vector<Case> Cases() {
  // Each entry probes something of its own: a plain name, a name over the remains of a longer one,
  // a byte above 0x7F that must come out as UTF-8, and 15 characters, the longest that still
  // leaves room for the NUL. The object bytes include both ends of the range, 0x00 and 0xFF.
  const std::vector<RosterEntry> roster = {
      Entry(0, 0x41, "Alice"),
      Entry(1, 0x42, "Bob", "Alice"),
      Entry(1, 0xFF, "J\x94rg"),  // o with diaeresis in code page 437
      Entry(0, 0x00, "ABCDEFGHIJKLMNO"),
  };
  // The sum is 0x4000002B, and the bits without a name must show in the word but not as options.
  // The other replies use 0x14, which sets the two named options that 0x2A leaves clear, so each
  // of the five is seen both set and clear.
  const uint32_t options =
      0x2A | 0x40000001;  // AUTO_SHIELD, MOUSE_KEYBOARD_ROLL, EXTENSION_MESSAGES and host bits
  // StatusReply writes the same status record whatever the roster and the option word, so this one
  // list serves the status replies that are shown whole. The three reserved entries are the gaps
  // at bytes 39, 46 to 47 and 61, at their places in the record's order.
  std::vector<ShownField> statusFields = {
      {"korvane.status.text0", "Arena of Dusk"}, {"korvane.status.word16", "16016"},
      {"korvane.status.text18", "Pass"},         {"korvane.status.byte34", "34"},
      {"korvane.status.byte35", "35"},           {"korvane.status.byte36", "36"},
      {"korvane.status.byte37", "37"},           {"korvane.status.byte38", "38"},
      {"korvane.status.reserved", "ee"},         {"korvane.status.word40", "40040"},
      {"korvane.status.word42", "42042"},        {"korvane.status.byte44", "44"},
      {"korvane.status.byte45", "36"},           {"korvane.status.reserved", "ee:ee"},
      {"korvane.status.dword48", "65540"},       {"korvane.status.word52", "52052"},
      {"korvane.status.word54", "54054"},        {"korvane.status.word56", "56056"},
      {"korvane.status.word58", "58058"},        {"korvane.status.byte60", "60"},
      {"korvane.status.reserved", "ee"},         {"korvane.status.word62", "62062"},
  };
  // One character more than a name can have, so the warning must appear while the name itself is
  // still shown in full.
  const std::string tooLongName = Repeated('N', 16);
  // Longer than the 59 characters that get shown in the game. The warning says so, but the tree
  // and the Info column are still expected to carry all 70.
  const std::string longText = Repeated('t', 70);
  // A datagram that is not an extension message. Its case has no expected fields, which makes the
  // test ask for the plain data dissector instead of korvane.
  const Bytes neutral(std::begin(NeutralPacket), std::end(NeutralPacket));

  // The trailer cases pin one rule: the last 16 bytes count as a trailer when they begin with KVC1
  // and lie behind the request's own fields. "hi" without its NUL runs on through the magic to the
  // cookie's first zero byte, so the text is hiKVC1 and the 11 bytes left are ignored. Likewise a
  // name whose NUL comes after the magic keeps the magic as part of the name.
  return {
      {"RollRequest from the forward roll key",
       ToServer(RollRequest(0x12345678, kRollForward | kRollFromKey)),
       "RollRequest playerId=305419896 forward, roll key",
       Head("0", "RollRequest") + std::vector<ShownField>{{"korvane.playerId", "305419896"},
                                                          {"korvane.rollFlags", "0x11"},
                                                          {"korvane.rollFlags.direction", "1"},
                                                          {"korvane.rollFlags.fromKey", "1"},
                                                          {"korvane.rollFlags.reserved", "0x00"}}},
      {"RollRequest from the wheel, backward", ToServer(RollRequest(7, 0x00)),
       "RollRequest playerId=7 backward, mouse wheel",
       Head("0", "RollRequest") + std::vector<ShownField>{{"korvane.playerId", "7"},
                                                          {"korvane.rollFlags", "0x00"},
                                                          {"korvane.rollFlags.direction", "0"},
                                                          {"korvane.rollFlags.fromKey", "0"},
                                                          {"korvane.rollFlags.reserved", "0x00"}}},
      {"RollDone", ToClient(Message(ExtMessageType::RollDone, kRollDoneSize)), "RollDone",
       Head("2", "RollDone")},
      {"StatusQuery request", ToServer(Message(ExtMessageType::StatusQuery, kExtHeaderSize)),
       "StatusQuery request", Head("3", "StatusQuery request")},
      {"StatusQuery request with bytes after the header",
       ToServer(Extended(Message(ExtMessageType::StatusQuery, kExtHeaderSize), {1, 2, 3})),
       "StatusQuery request",
       Head("3", "StatusQuery request") + std::vector<ShownField>{{"korvane.ignored", "01:02:03"}}},
      {"StatusQuery reply with four players", ToClient(StatusReply(options, roster)),
       "StatusQuery reply: 4 players",
       Head("3", "StatusQuery reply") +
           std::vector<ShownField>{{"korvane.optionWord", "0x4000002b"},
                                   {"korvane.optionWord.AUTO_SHIELD", "1"},
                                   {"korvane.optionWord.GREAT_SWORD_BLOKING_WALK", "0"},
                                   {"korvane.optionWord.MOUSE_KEYBOARD_ROLL", "1"},
                                   {"korvane.optionWord.BERSERKER_SHIED_BLOCK", "0"},
                                   {"korvane.optionWord.EXTENSION_MESSAGES", "1"}} +
           statusFields +
           std::vector<ShownField>{{"korvane.roster.count", "4"},
                                   {"korvane.side", "0"},
                                   {"korvane.objectByte", "0x41"},
                                   {"korvane.name", "Alice"},
                                   {"korvane.side", "1"},
                                   {"korvane.objectByte", "0x42"},
                                   {"korvane.name", "Bob"},
                                   {"korvane.side", "1"},
                                   {"korvane.objectByte", "0xff"},
                                   {"korvane.name", "J\xC3\xB6rg"},
                                   {"korvane.side", "0"},
                                   {"korvane.objectByte", "0x00"},
                                   {"korvane.name", "ABCDEFGHIJKLMNO"}}},
      {"StatusQuery reply with one player, the other option bits",
       ToClient(StatusReply(0x14, {Entry(1, 0x07, "Zed")})), "StatusQuery reply: 1 player",
       Head("3", "StatusQuery reply") +
           std::vector<ShownField>{{"korvane.optionWord", "0x00000014"},
                                   {"korvane.optionWord.AUTO_SHIELD", "0"},
                                   {"korvane.optionWord.GREAT_SWORD_BLOKING_WALK", "1"},
                                   {"korvane.optionWord.MOUSE_KEYBOARD_ROLL", "0"},
                                   {"korvane.optionWord.BERSERKER_SHIED_BLOCK", "1"},
                                   {"korvane.optionWord.EXTENSION_MESSAGES", "0"}} +
           statusFields +
           std::vector<ShownField>{{"korvane.roster.count", "1"},
                                   {"korvane.side", "1"},
                                   {"korvane.objectByte", "0x07"},
                                   {"korvane.name", "Zed"}}},
      {"StatusQuery reply whose second name fills its field without a NUL",
       ToClient(StatusReply(0x14, {Entry(1, 0x07, "Zed"), FullEntry(0, 0x08, "ABCDEFGHIJKLMNOP")})),
       "StatusQuery reply: 2 players",
       Head("3", "StatusQuery reply") +
           std::vector<ShownField>{{"korvane.optionWord", "0x00000014"},
                                   {"korvane.optionWord.AUTO_SHIELD", "0"},
                                   {"korvane.optionWord.GREAT_SWORD_BLOKING_WALK", "1"},
                                   {"korvane.optionWord.MOUSE_KEYBOARD_ROLL", "0"},
                                   {"korvane.optionWord.BERSERKER_SHIED_BLOCK", "1"},
                                   {"korvane.optionWord.EXTENSION_MESSAGES", "0"}} +
           statusFields +
           std::vector<ShownField>{{"korvane.roster.count", "2"},
                                   {"korvane.side", "1"},
                                   {"korvane.objectByte", "0x07"},
                                   {"korvane.name", "Zed"},
                                   {"korvane.side", "0"},
                                   {"korvane.objectByte", "0x08"},
                                   {"korvane.name", "ABCDEFGHIJKLMNOP"}} +
           Warning("korvane.roster.unterminated",
                   "Name of player 2 fills its 16 bytes without a NUL: the answer is malformed")},
      {"FindPlayer", ToServer(WithStrings(ExtMessageType::FindPlayer, {"Alice"})), "FindPlayer \"Alice\"",
       Head("4", "FindPlayer") + std::vector<ShownField>{{"korvane.name", "Alice"}}},
      {"FindPlayer with a name of 16 characters",
       ToServer(WithStrings(ExtMessageType::FindPlayer, {tooLongName})), "FindPlayer \"" + tooLongName + "\"",
       Head("4", "FindPlayer") + std::vector<ShownField>{{"korvane.name", tooLongName}} +
           Warning("korvane.nameTooLong",
                   "Name of 16 characters: names have at most 15, no player matches it")},
      {"ShowTextIfEnabled", ToServer(WithStrings(ExtMessageType::ShowTextIfEnabled, {"Hello, world"})),
       "ShowTextIfEnabled \"Hello, world\"",
       Head("5", "ShowTextIfEnabled") + std::vector<ShownField>{{"korvane.text", "Hello, world"}}},
      {"ShowText in ISO 8859-1, with bytes after its NUL",
       ToServer(Extended(WithStrings(ExtMessageType::ShowText, {"Gr\xFC\xDF"
                                                                "e \xE0 tous"}),
                         {'x', 'y'})),
       "ShowText \"Gr\xC3\xBC\xC3\x9F"
       "e \xC3\xA0 tous\"",
       Head("7", "ShowText") + std::vector<ShownField>{{"korvane.text",
                                                        "Gr\xC3\xBC\xC3\x9F"
                                                        "e \xC3\xA0 tous"},
                                                       {"korvane.ignored", "78:79"}}},
      {"ShowText longer than is shown", ToServer(WithStrings(ExtMessageType::ShowText, {longText})),
       "ShowText \"" + longText + "\"",
       Head("7", "ShowText") + std::vector<ShownField>{{"korvane.text", longText}} +
           Warning("korvane.textTooLong", "Text of 70 characters: only the first 59 are shown")},
      {"PlayerFound", ToClient(PlayerFound(1, 0x42, "host text", "leftover bytes!")),
       "PlayerFound side=1 \"host text\"",
       Head("6", "PlayerFound") + std::vector<ShownField>{{"korvane.side", "1"},
                                                          {"korvane.objectByte", "0x42"},
                                                          {"korvane.playerFound.text", "host text"}}},
      {"PlayerFound whose text fills its field", ToClient(PlayerFound(0, 0x03, "0123456789abcdefXYZ")),
       "PlayerFound side=0 \"0123456789abcdef\"",
       Head("6", "PlayerFound") + std::vector<ShownField>{{"korvane.side", "0"},
                                                          {"korvane.objectByte", "0x03"},
                                                          {"korvane.playerFound.text", "0123456789abcdef"}}},
      {"TextForPlayer", ToServer(WithStrings(ExtMessageType::TextForPlayer, {"Bob", "See you at the gate"})),
       "TextForPlayer \"Bob\": \"See you at the gate\"",
       Head("8", "TextForPlayer") +
           std::vector<ShownField>{{"korvane.name", "Bob"}, {"korvane.text", "See you at the gate"}}},
      {"TrapRequest", ToServer(TrapRequest(0xCAFE)), "TrapRequest playerId=51966",
       Head("9", "TrapRequest") + std::vector<ShownField>{{"korvane.playerId", "51966"}}},
      {"Type 1", ToServer(Extended(Message(ExtMessageType::Unused, kExtHeaderSize), {0xAB})),
       "Type 1 (unused)",
       Head("1", "Unused type 1") + Warning("korvane.unusedType", "Type 1: no instance sends or acts on it") +
           std::vector<ShownField>{{"korvane.payload", "ab"}}},
      {"Type 256, the type being a full u16", ToServer(Message(uint16_t{256}, kExtHeaderSize)),
       "Unknown type 256",
       Head("256", "Unknown type 256") +
           Warning("korvane.unknownType", "Unknown message type 256: no instance acts on it")},
      {"RollRequest one byte short", ToServer(Truncated(RollRequest(5, kRollForward), kRollRequestSize - 1)),
       "RollRequest (truncated, 8 of 9 bytes)",
       Head("0", "RollRequest") +
           Warning("korvane.truncated", "Truncated RollRequest: 9 bytes needed, the datagram has 8")},
      {"RollRequest with other flag bits and a byte too many",
       ToServer(Extended(RollRequest(9, 0x03), {0x5A})), "RollRequest playerId=9 forward, mouse wheel",
       Head("0", "RollRequest") +
           std::vector<ShownField>{{"korvane.playerId", "9"},
                                   {"korvane.rollFlags", "0x03"},
                                   {"korvane.rollFlags.direction", "1"},
                                   {"korvane.rollFlags.fromKey", "0"},
                                   {"korvane.rollFlags.reserved", "0x02"}} +
           Warning("korvane.rollFlags.reservedSet", "rollFlags 0x03: bits other than 0x01 and 0x10 are set") +
           std::vector<ShownField>{{"korvane.ignored", "5a"}} +
           Warning("korvane.trailing", "1 byte after the message, ignored")},
      {"TrapRequest without its playerId", ToServer(Truncated(TrapRequest(1), 6)),
       "TrapRequest (truncated, 6 of 8 bytes)",
       Head("9", "TrapRequest") +
           Warning("korvane.truncated", "Truncated TrapRequest: 8 bytes needed, the datagram has 6")},
      {"PlayerFound cut after its side and objectByte", ToClient(Truncated(PlayerFound(1, 2, "x"), 6)),
       "PlayerFound (truncated, 6 of 22 bytes)",
       Head("6", "PlayerFound") +
           Warning("korvane.truncated", "Truncated PlayerFound: 22 bytes needed, the datagram has 6")},
      {"Magic and half a type", ToServer(Truncated(Message(ExtMessageType::ShowText, kExtHeaderSize), 3)),
       "header (truncated, 3 of 4 bytes)",
       std::vector<ShownField>{{"korvane.magic", "0xf13a"}} +
           Warning("korvane.truncated", "Truncated header: 4 bytes needed, the datagram has 3")},
      {"Magic alone", ToServer(Truncated(Message(ExtMessageType::ShowText, kExtHeaderSize), 2)),
       "header (truncated, 2 of 4 bytes)",
       std::vector<ShownField>{{"korvane.magic", "0xf13a"}} +
           Warning("korvane.truncated", "Truncated header: 4 bytes needed, the datagram has 2")},
      {"FindPlayer without a name", ToServer(Message(ExtMessageType::FindPlayer, kExtHeaderSize)),
       "FindPlayer (truncated, 4 of 5 bytes)",
       Head("4", "FindPlayer") +
           Warning("korvane.truncated", "Truncated FindPlayer: 5 bytes needed, the datagram has 4")},
      {"FindPlayer whose name lacks its NUL",
       ToServer(WithStrings(ExtMessageType::FindPlayer, {"Alic"}, false)), "FindPlayer \"Alic\"",
       Head("4", "FindPlayer") + std::vector<ShownField>{{"korvane.name", "Alic"}} +
           Warning("korvane.unterminated", "String runs to the end of the datagram without its NUL")},
      {"TextForPlayer with a name and no text", ToServer(WithStrings(ExtMessageType::TextForPlayer, {"Bob"})),
       "TextForPlayer \"Bob\" (truncated, no text)",
       Head("8", "TextForPlayer") + std::vector<ShownField>{{"korvane.name", "Bob"}} +
           Warning("korvane.truncated", "Truncated TextForPlayer: no text after the name")},
      {"TextForPlayer whose text lacks its NUL",
       ToServer(WithStrings(ExtMessageType::TextForPlayer, {"Bob", "hi"}, false)),
       "TextForPlayer \"Bob\": \"hi\"",
       Head("8", "TextForPlayer") + std::vector<ShownField>{{"korvane.name", "Bob"}, {"korvane.text", "hi"}} +
           Warning("korvane.unterminated", "String runs to the end of the datagram without its NUL")},
      {"StatusQuery reply cut by the capture's snapshot length",
       {StatusReply(options, {Entry(0, 1, "Ann")}), kServerPort, kClientPort, 20 + 8 + 10},
       "StatusQuery reply (10 of 90 bytes captured)",
       Head("3", "StatusQuery reply") +
           Warning("korvane.cutShort", "The capture holds 10 of the datagram's 90 bytes") +
           std::vector<ShownField>{{"korvane.payload", "2b:00:00:40:41:72"}}},

      // Address validation: the trailer on each request that may carry one,
      // the echo on each reply, and Challenge.
      {"StatusQuery request asking for a challenge",
       ToServer(WithProof(Message(ExtMessageType::StatusQuery, kExtHeaderSize), kZeroCookie, kSomeNonce)),
       std::string("StatusQuery request") + kZeroCookieInfo,
       Head("3", "StatusQuery request") + ProofFields(true)},
      {"StatusQuery request with a cookie and bytes before the trailer",
       ToServer(WithProof(Extended(Message(ExtMessageType::StatusQuery, kExtHeaderSize), {7, 8}), kSomeCookie,
                          kSomeNonce)),
       std::string("StatusQuery request") + kSomeCookieInfo,
       Head("3", "StatusQuery request") + std::vector<ShownField>{{"korvane.ignored", "07:08"}} +
           ProofFields(false)},
      {"StatusQuery request whose bytes before the trailer have a reply's length",
       ToServer(WithProof(Message(ExtMessageType::StatusQuery, StatusReplySize(1)), kSomeCookie, kSomeNonce)),
       std::string("StatusQuery request") + kSomeCookieInfo,
       Head("3", "StatusQuery request") +
           std::vector<ShownField>{{"korvane.ignored",
                                    [] {
                                      // The request is padded with zeros to the 90 bytes of a
                                      // one-player reply before its trailer is added, so 86 bytes
                                      // behind the header are expected as ignored, written with
                                      // colons as tshark writes them. Taking the message for a
                                      // reply by that length alone would fail here.
                                      std::string zeros;
                                      for (uint32_t i = kExtHeaderSize; i < StatusReplySize(1); ++i)
                                        zeros += zeros.empty() ? "00" : ":00";
                                      return zeros;
                                    }()}} +
           ProofFields(false)},
      {"StatusQuery reply with the echo",
       ToClient(WithEcho(StatusReply(0x14, {Entry(1, 0x07, "Zed")}), kSomeNonce)),
       std::string("StatusQuery reply: 1 player") + kEchoInfo,
       Head("3", "StatusQuery reply") +
           std::vector<ShownField>{{"korvane.optionWord", "0x00000014"},
                                   {"korvane.optionWord.AUTO_SHIELD", "0"},
                                   {"korvane.optionWord.GREAT_SWORD_BLOKING_WALK", "1"},
                                   {"korvane.optionWord.MOUSE_KEYBOARD_ROLL", "0"},
                                   {"korvane.optionWord.BERSERKER_SHIED_BLOCK", "1"},
                                   {"korvane.optionWord.EXTENSION_MESSAGES", "0"}} +
           statusFields +
           std::vector<ShownField>{{"korvane.roster.count", "1"},
                                   {"korvane.side", "1"},
                                   {"korvane.objectByte", "0x07"},
                                   {"korvane.name", "Zed"}} +
           kEchoFields},
      {"FindPlayer with a trailer",
       ToServer(WithProof(WithStrings(ExtMessageType::FindPlayer, {"Alice"}), kSomeCookie, kSomeNonce)),
       std::string("FindPlayer \"Alice\"") + kSomeCookieInfo,
       Head("4", "FindPlayer") + std::vector<ShownField>{{"korvane.name", "Alice"}} + ProofFields(false)},
      {"PlayerFound with the echo", ToClient(WithEcho(PlayerFound(1, 0x42, "host text"), kSomeNonce)),
       std::string("PlayerFound side=1 \"host text\"") + kEchoInfo,
       Head("6", "PlayerFound") +
           std::vector<ShownField>{{"korvane.side", "1"},
                                   {"korvane.objectByte", "0x42"},
                                   {"korvane.playerFound.text", "host text"}} +
           kEchoFields},
      {"TextForPlayer with a trailer",
       ToServer(WithProof(WithStrings(ExtMessageType::TextForPlayer, {"Bob", "See you"}), kZeroCookie,
                          kSomeNonce)),
       std::string("TextForPlayer \"Bob\": \"See you\"") + kZeroCookieInfo,
       Head("8", "TextForPlayer") +
           std::vector<ShownField>{{"korvane.name", "Bob"}, {"korvane.text", "See you"}} + ProofFields(true)},
      {"RollRequest with a trailer",
       ToServer(WithProof(RollRequest(7, kRollForward | kRollFromKey), kSomeCookie, kSomeNonce)),
       std::string("RollRequest playerId=7 forward, roll key") + kSomeCookieInfo,
       Head("0", "RollRequest") +
           std::vector<ShownField>{{"korvane.playerId", "7"},
                                   {"korvane.rollFlags", "0x11"},
                                   {"korvane.rollFlags.direction", "1"},
                                   {"korvane.rollFlags.fromKey", "1"},
                                   {"korvane.rollFlags.reserved", "0x00"}} +
           ProofFields(false)},
      {"RollDone with the echo",
       ToClient(WithEcho(Message(ExtMessageType::RollDone, kRollDoneSize), kSomeNonce)),
       std::string("RollDone") + kEchoInfo, Head("2", "RollDone") + kEchoFields},
      {"TrapRequest asking for a challenge",
       ToServer(WithProof(TrapRequest(0xCAFE), kZeroCookie, kSomeNonce)),
       std::string("TrapRequest playerId=51966") + kZeroCookieInfo,
       Head("9", "TrapRequest") + std::vector<ShownField>{{"korvane.playerId", "51966"}} + ProofFields(true)},
      {"TrapRequest with a byte between its playerId and the trailer",
       ToServer(WithProof(Extended(TrapRequest(3), {0x5A}), kSomeCookie, kSomeNonce)),
       std::string("TrapRequest playerId=3") + kSomeCookieInfo,
       Head("9", "TrapRequest") +
           std::vector<ShownField>{{"korvane.playerId", "3"}, {"korvane.ignored", "5a"}} +
           Warning("korvane.trailing", "1 byte after the message, ignored") + ProofFields(false)},
      {"Challenge", ToClient(Challenge(kSomeCookie, kSomeNonce)),
       "Challenge cookie=0123456789abcdef nonce=0a0b0c0d",
       Head("10", "Challenge") + std::vector<ShownField>{{"korvane.cookie", "01:23:45:67:89:ab:cd:ef"},
                                                         {"korvane.nonce", "0a:0b:0c:0d"}}},
      {"Challenge without its nonce", ToClient(Truncated(Challenge(kSomeCookie, kSomeNonce), 12)),
       "Challenge (truncated, 12 of 16 bytes)",
       Head("10", "Challenge") +
           Warning("korvane.truncated", "Truncated Challenge: 16 bytes needed, the datagram has 12")},
      // Requests that carry no trailer, whatever their last bytes.
      {"TrapRequest whose trailer is a byte short",
       ToServer(Truncated(WithProof(TrapRequest(3), kSomeCookie, kSomeNonce),
                          kTrapRequestSize + kProofTrailerSize - 1)),
       "TrapRequest playerId=3",
       Head("9", "TrapRequest") +
           std::vector<ShownField>{{"korvane.playerId", "3"},
                                   {"korvane.ignored", "4b:56:43:31:01:23:45:67:89:ab:cd:ef:0a:0b:0c"}} +
           Warning("korvane.trailing", "15 bytes after the message, ignored") +
           Warning("korvane.proof.short",
                   "Proof trailer cut short: 15 of 16 bytes, the request counts as one without a trailer")},
      {"StatusQuery request too short for a trailer",
       ToServer(
           Truncated(WithProof(Message(ExtMessageType::StatusQuery, kExtHeaderSize), kZeroCookie, kSomeNonce),
                     kExtHeaderSize + kProofTrailerSize - 1)),
       "StatusQuery request",
       Head("3", "StatusQuery request") +
           std::vector<ShownField>{{"korvane.ignored", "4b:56:43:31:00:00:00:00:00:00:00:00:0a:0b:0c"}} +
           Warning("korvane.proof.short",
                   "Proof trailer cut short: 15 of 16 bytes, the request counts as one without a trailer")},
      {"TextForPlayer whose text runs into the magic",
       ToServer(WithProof(WithStrings(ExtMessageType::TextForPlayer, {"Bob", "hi"}, false), kZeroCookie,
                          kSomeNonce)),
       "TextForPlayer \"Bob\": \"hiKVC1\"",
       Head("8", "TextForPlayer") +
           std::vector<ShownField>{{"korvane.name", "Bob"},
                                   {"korvane.text", "hiKVC1"},
                                   {"korvane.ignored", "00:00:00:00:00:00:00:0a:0b:0c:0d"}}},
      {"FindPlayer with the magic where a trailer would begin, and the name's NUL after it",
       ToServer(Extended(WithStrings(ExtMessageType::FindPlayer, {"Al"}, false),
                         {0x4B, 0x56, 0x43, 0x31, 'x', 'y', 'z', 'z', 'y', 'z', 'z', 'y', 0, 1, 2, 3})),
       "FindPlayer \"AlKVC1xyzzyzzy\"",
       Head("4", "FindPlayer") +
           std::vector<ShownField>{{"korvane.name", "AlKVC1xyzzyzzy"}, {"korvane.ignored", "01:02:03"}}},
      // A trailer's 16 bytes after the fields, with another magic.
      {"StatusQuery request with 16 bytes of another magic",
       ToServer(Extended(Message(ExtMessageType::StatusQuery, kExtHeaderSize),
                         {'K', 'V', 'C', '2', 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C, 0x0D})),
       "StatusQuery request",
       Head("3", "StatusQuery request") +
           std::vector<ShownField>{{"korvane.ignored", "4b:56:43:32:01:02:03:04:05:06:07:08:0a:0b:0c:0d"}} +
           Warning("korvane.proof.otherMagic", OtherMagic("4b564332"))},
      {"FindPlayer with 16 bytes of another magic after its name",
       ToServer(Extended(WithStrings(ExtMessageType::FindPlayer, {"Alice"}), Bytes(16, 0x58))),
       "FindPlayer \"Alice\"",
       Head("4", "FindPlayer") +
           std::vector<ShownField>{{"korvane.name", "Alice"},
                                   {"korvane.ignored", "58:58:58:58:58:58:58:58:58:58:58:58:58:58:58:58"}} +
           Warning("korvane.proof.otherMagic", OtherMagic("58585858"))},
      {"TrapRequest with 16 bytes of another magic",
       ToServer(Extended(TrapRequest(3), {'k', 'v', 'c', '1', 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4})),
       "TrapRequest playerId=3",
       Head("9", "TrapRequest") +
           std::vector<ShownField>{{"korvane.playerId", "3"},
                                   {"korvane.ignored", "6b:76:63:31:00:00:00:00:00:00:00:00:01:02:03:04"}} +
           Warning("korvane.trailing", "16 bytes after the message, ignored") +
           Warning("korvane.proof.otherMagic", OtherMagic("6b766331"))},
      {"StatusQuery request with 17 bytes of another magic: no trailer's length",
       ToServer(Extended(Message(ExtMessageType::StatusQuery, kExtHeaderSize), Bytes(17, 0x58))),
       "StatusQuery request",
       Head("3", "StatusQuery request") +
           std::vector<ShownField>{{"korvane.ignored", "58:58:58:58:58:58:58:58:58:58:58:58:58:58:58:58:58"}}},
      {"The host's own datagram", ToServer(neutral), "", {}},
      {"One byte of magic", ToServer({0x3A}), "", {}},
      {"The magic the wrong way round", ToServer({0xF1, 0x3A, 0x00, 0x00}), "", {}},
  };
}

// What tshark shows of a capture, in PDML and in the Info column.
struct TsharkView {
  // Minus one until the command has run, so a view that was never filled fails the check for 0
  // instead of passing for a good run. The values are what std::system returns, where 0 stands for
  // a successful exit.
  int pdmlStatus = -1;
  int infoStatus = -1;
  // One packet element for each datagram, read by ParsePdml; info holds one line for each datagram
  // and is split by Lines.
  std::string pdml;
  std::string info;
  // What both runs wrote to stderr, joined. The tests print it when a run fails and search it for
  // "Lua", since a script error need not change the exit status.
  std::string errors;
};

// Runs tshark with the dissector over a capture of the datagrams, in a
// private, empty profile under the current directory: no personal plugins
// (an installed copy of the dissector would register the protocol twice)
// and no preferences.
TsharkView RunTshark(const std::vector<CapturedDatagram>& datagrams, const std::string& options = "") {
  // All files here have relative names, so the caller sets up a ScopedTestDirectory first. A
  // second run in the same directory overwrites the capture and the results of the first.
  WriteCapture("capture.pcap", datagrams);
  std::filesystem::create_directories("home");
  std::filesystem::create_directories("config");
  // The profile paths are made absolute, so they hold wherever the child process looks them up
  // from.
  const std::string here = std::filesystem::current_path().string();
  // The variables are set in the test process itself and inherited by the shell that std::system
  // starts. They stay set afterwards, and the next call replaces them with its own directory.
  setenv("HOME", (here + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (here + "/config").c_str(), 1);
  setenv("WIRESHARK_CONFIG_DIR", (here + "/config").c_str(), 1);
  // The single quotes keep paths with spaces together in the shell. -n turns off name resolution,
  // so the output does not depend on the machine's hosts or network, and options goes last, for
  // example -2 for two passes.
  const std::string tshark =
      std::string("'") + KORVANE_TSHARK + "' -n -r capture.pcap -X 'lua_script:" + KORVANE_DISSECTOR + "' " + options;
  TsharkView view;
  // The tree and the Info column come from two separate runs over the same capture, each with its
  // own output and error file, so that neither text gets into the other.
  view.pdmlStatus = std::system((tshark + " -T pdml >shown.pdml 2>pdml.err").c_str());
  view.infoStatus = std::system((tshark + " -T fields -e _ws.col.Info >info.txt 2>info.err").c_str());
  view.pdml = ReadTextFile("shown.pdml");
  view.info = ReadTextFile("info.txt");
  view.errors = ReadTextFile("pdml.err") + ReadTextFile("info.err");
  return view;
}

// tshark's view of the capture of every case, read once.
class DissectorTest : public ::testing::TestWithParam<size_t> {
 public:
  // One capture and one pair of tshark runs serve the whole suite, as starting tshark for each
  // case would be slow. The directory comes first because RunTshark writes into the current one.
  static void SetUpTestSuite() {
    directory_ = new ScopedTestDirectory();
    std::vector<CapturedDatagram> datagrams;
    for (const Case& c : Cases()) datagrams.push_back(c.datagram);
    view_ = RunTshark(datagrams);
  }
  static void TearDownTestSuite() {
    // KORVANE_KEEP_CAPTURE=path keeps the capture for a look in Wireshark.
    if (const char* keep = std::getenv("KORVANE_KEEP_CAPTURE"))
      std::filesystem::copy_file("capture.pcap", keep, std::filesystem::copy_options::overwrite_existing);
    // Comes after the copy above, which names capture.pcap relative to the current directory and
    // so needs the test directory still in place.
    delete directory_;
    directory_ = nullptr;
  }

 protected:
  // A plain pointer, so that the directory lives from SetUpTestSuite to TearDownTestSuite and not
  // from program start, when other tests of this program would share it.
  static ScopedTestDirectory* directory_;
  // Filled once before the first case and only read by the cases, so they can run in any order or
  // singly.
  static TsharkView view_;
};

ScopedTestDirectory* DissectorTest::directory_ = nullptr;
TsharkView DissectorTest::view_;

// Keeps empty lines in between, but a newline at the very end adds none: "a\n\nb\n" gives a, an
// empty line and b. That keeps the Info lines in step with the packets, as a packet with an empty
// Info still takes up its line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    // A last line without a newline runs to the end of the text; begin then passes the size and
    // the loop ends.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// The fields a reader checks: the protocol's own and the expert messages;
// the two containers (status record, roster entry) are checked through
// their parts.
std::vector<ShownField> CheckedFields(const std::vector<ShownField>& fields) {
  std::vector<ShownField> checked;
  for (const ShownField& field : fields) {
    // The proof and echo containers are dropped as well, so the cases list just the fields inside
    // them. The documentation test looks for those two containers itself and therefore reads the
    // unfiltered fields.
    if (field.first == "korvane.status" || field.first == "korvane.roster.entry" ||
        field.first == "korvane.proof" || field.first == "korvane.echo")
      continue;
    // rfind with position 0 can match at the start only, which makes it a prefix test. The dot
    // belongs to the prefix, so the protocol's own root element falls out, as do fields of other
    // protocols.
    if (field.first.rfind("korvane.", 0) == 0 || field.first == "_ws.expert.message")
      checked.push_back(field);
  }
  return checked;
}

// Stands outside the parameterised suite, so that a missing tshark gives one message that says how
// to install it, next to the bare failures of the tests that need it.
TEST(DissectorSetup, TsharkRunsTheDissector) {
  ASSERT_STRNE(KORVANE_TSHARK, "") << "tshark is missing; tools/setup.sh installs it";
}

TEST_P(DissectorTest, ShowsTheDatagram) {
  ASSERT_STRNE(KORVANE_TSHARK, "");
  // The exit statuses and the error text are checked before the output is used, so a broken run
  // reports its cause and not a puzzling difference in fields.
  ASSERT_EQ(view_.pdmlStatus, 0) << view_.errors;
  ASSERT_EQ(view_.infoStatus, 0) << view_.errors;
  // Lua load and run-time errors end up on stderr or in the tree.
  ASSERT_EQ(view_.errors.find("Lua"), std::string::npos) << view_.errors;
  const std::vector<Case> cases = Cases();
  const std::vector<ShownPacket> packets = ParsePdml(view_.pdml, "korvane");
  const std::vector<std::string> info = Lines(view_.info);
  // Both counts must match before anything is indexed, because a case finds its packet by position
  // alone. One packet too many or too few would shift the later cases onto the wrong datagrams,
  // and index could run past the end.
  ASSERT_EQ(packets.size(), cases.size());
  ASSERT_EQ(info.size(), cases.size());

  const size_t index = GetParam();
  const Case& c = cases[index];
  const ShownPacket& packet = packets[index];
  SCOPED_TRACE(c.title);
  EXPECT_FALSE(packet.luaError);
  // A case without expected fields must fall through to the generic data dissector. This catches a
  // dissector that claims foreign traffic, even if it adds no fields to it.
  EXPECT_EQ(packet.stack, c.expected.empty() ? "raw:ip:udp:data" : "raw:ip:udp:korvane");
  // Compares the whole list, so an additional field, a missing one and a changed order all fail.
  EXPECT_EQ(CheckedFields(packet.fields), c.expected);
  // For a foreign datagram the Info text is tshark's own, so its cases leave info empty and it is
  // not compared.
  if (!c.expected.empty()) {
    EXPECT_EQ(info[index], c.info);
  }
}

// The range ends before Cases().size(), so a new case gets its test without a change here. Tests
// are named by index, and a case put in the middle renumbers those behind it.
INSTANTIATE_TEST_SUITE_P(EveryMessage, DissectorTest, ::testing::Range<size_t>(0, Cases().size()));

// Requests and their answers, linked by nonce between the same two
// addresses and ports: a query tool at 10.0.0.1 and another at 10.0.0.3
// ask a server at 10.0.0.2.
struct Exchanged {
  // Begins with the datagram's frame number in the capture, counted from 1, which is the number
  // that the links of other rows quote.
  const char* title;
  CapturedDatagram datagram;
  // A request lists one response_in for each of its answers, and an answer its response_to
  // followed by the time since the request. Empty means that the datagram must stay unlinked.
  std::vector<ShownField> links;  // korvane.response_in, korvane.response_to and korvane.time, in order
};

// The first tool and the server have the default addresses of CapturedDatagram; the second tool
// differs by address alone, as both ask from the same port.
inline constexpr uint32_t kTool = 0x0A000001;
inline constexpr uint32_t kOtherTool = 0x0A000003;
inline constexpr uint32_t kServer = 0x0A000002;

CapturedDatagram Sent(Bytes payload, uint32_t from, uint32_t to, uint16_t fromPort, uint16_t toPort,
                      int64_t atMicroseconds) {
  // The struct takes its ports before its addresses, the other way round from this function's
  // parameters. The 0 between them is the snapshot length and keeps the packet whole.
  return {std::move(payload), fromPort, toPort, 0, from, to, atMicroseconds};
}

// Asked and Answered are mirror images: addresses and ports swap places, so a pair of them for the
// same tool belongs to one conversation. Datagrams that should not match depart from that in the
// nonce, the tool or the port.
CapturedDatagram Asked(Bytes request, uint32_t tool, int64_t at) {
  return Sent(std::move(request), tool, kServer, kClientPort, kServerPort, at);
}

CapturedDatagram Answered(Bytes answer, uint32_t tool, int64_t at) {
  return Sent(std::move(answer), kServer, tool, kServerPort, kClientPort, at);
}

// The links name frames by number, so a row added or moved changes the numbers that other rows
// expect. Times are given outright and rise from row to row.
std::vector<Exchanged> Exchanges() {
  const Nonce first = {1, 1, 1, 1};
  // Both tools use this nonce within 100 microseconds of each other. Matching by nonce alone would
  // link answer 5 to request 4; the addresses have to decide.
  const Nonce second = {2, 2, 2, 2};
  const Nonce third = {3, 3, 3, 3};
  // Answer 7 carries this nonce to the first tool before anybody has sent it. Request 12 uses it
  // later, from the other tool, and still must not be linked to that earlier answer.
  const Nonce unasked = {9, 9, 9, 9};
  const Bytes status = Message(ExtMessageType::StatusQuery, kExtHeaderSize);
  const Bytes find = WithStrings(ExtMessageType::FindPlayer, {"Alice"});
  // One reply of each kind is enough, since the links go by nonce and not by message type: row 13
  // answers a StatusQuery with a PlayerFound and is expected to be linked all the same.
  const Bytes roster = StatusReply(0x2A, {Entry(0, 1, "Ann")});
  const Bytes found = PlayerFound(1, 0x42, "host text");
  using F = std::vector<ShownField>;
  // The expected time is the difference of the two stamps with nine decimals: answer 6 at 3300100
  // less request 4 at 1000100 is 2300000 microseconds, or 2.300000000. Request 9 has three
  // answers, at 10 microseconds, 20 microseconds and just over a second, and lists them in frame
  // order. Row 8 has the right nonce and addresses but comes from port 47002, so it stays alone.
  return {
      {"1: a request with a zero cookie", Asked(WithProof(status, kZeroCookie, first), kTool, 0),
       F{{"korvane.response_in", "2"}}},
      {"2: its Challenge, 250 microseconds later", Answered(Challenge(kSomeCookie, first), kTool, 250),
       F{{"korvane.response_to", "1"}, {"korvane.time", "0.000250000"}}},
      {"3: the request again with the cookie", Asked(WithProof(status, kSomeCookie, second), kTool, 1000000),
       F{{"korvane.response_in", "5"}}},
      {"4: another tool's request with the same nonce", Asked(WithProof(find, kSomeCookie, second), kOtherTool, 1000100),
       F{{"korvane.response_in", "6"}}},
      {"5: the answer to the first tool", Answered(WithEcho(roster, second), kTool, 1001500),
       F{{"korvane.response_to", "3"}, {"korvane.time", "0.001500000"}}},
      {"6: the answer to the other tool, over two seconds later", Answered(WithEcho(found, second), kOtherTool, 3300100),
       F{{"korvane.response_to", "4"}, {"korvane.time", "2.300000000"}}},
      {"7: an answer with a nonce nobody sent", Answered(WithEcho(found, unasked), kTool, 3400000), F{}},
      {"8: an answer with the first nonce from another port of the server",
       Sent(Challenge(kSomeCookie, first), kServer, kTool, kServerPort + 1, kClientPort, 3500000), F{}},
      {"9: a request answered twice: a reply and a fresh cookie", Asked(WithProof(status, kSomeCookie, third), kTool, 4000000),
       F{{"korvane.response_in", "10"}, {"korvane.response_in", "11"}, {"korvane.response_in", "13"}}},
      {"10: the reply", Answered(WithEcho(roster, third), kTool, 4000010),
       F{{"korvane.response_to", "9"}, {"korvane.time", "0.000010000"}}},
      {"11: the Challenge with the fresh cookie", Answered(Challenge(kSomeCookie, third), kTool, 4000020),
       F{{"korvane.response_to", "9"}, {"korvane.time", "0.000020000"}}},
      {"12: a request that nobody answers", Asked(WithProof(find, kZeroCookie, unasked), kOtherTool, 5000000), F{}},
      {"13: a late copy of an answer: it links to the same request",
       Answered(WithEcho(found, third), kTool, 5000001),
       F{{"korvane.response_to", "9"}, {"korvane.time", "1.000001000"}}},
      {"14: a request without a trailer", Asked(status, kTool, 6000000), F{}},
      {"15: its answer without the echo", Answered(roster, kTool, 6000100), F{}},
  };
}

// Narrows a packet to its three link fields in the order shown, so that this test does not repeat
// what ShowsTheDatagram checks.
std::vector<ShownField> Links(const std::vector<ShownField>& fields) {
  std::vector<ShownField> links;
  for (const ShownField& field : fields) {
    if (field.first == "korvane.response_in" || field.first == "korvane.response_to" ||
        field.first == "korvane.time")
      links.push_back(field);
  }
  return links;
}

TEST(DissectorLinks, EachAnswerLinksToItsRequestByNonceAndEachRequestToItsAnswers) {
  ASSERT_STRNE(KORVANE_TSHARK, "");
  ScopedTestDirectory directory;
  const std::vector<Exchanged> exchanges = Exchanges();
  std::vector<CapturedDatagram> datagrams;
  // Pushed in the order of the rows, which gives row i the frame number i + 1 that the expected
  // links use.
  for (const Exchanged& exchange : exchanges) datagrams.push_back(exchange.datagram);
  // Read twice, as Wireshark does: a request's answers come after it.
  const TsharkView view = RunTshark(datagrams, "-2");
  ASSERT_EQ(view.pdmlStatus, 0) << view.errors;
  ASSERT_EQ(view.errors.find("Lua"), std::string::npos) << view.errors;
  const std::vector<ShownPacket> packets = ParsePdml(view.pdml, "korvane");
  ASSERT_EQ(packets.size(), exchanges.size());
  for (size_t i = 0; i < exchanges.size(); ++i) {
    SCOPED_TRACE(exchanges[i].title);
    EXPECT_FALSE(packets[i].luaError);
    // The lists are compared whole, so a link too many fails just as a missing one does. That is
    // what the rows with no links are for.
    EXPECT_EQ(Links(packets[i].fields), exchanges[i].links);
  }
}

// Reads a request and its Challenge without the second pass. An answer can look back to a request
// already seen, while the request is printed before its answer has been read and so must show no
// link.
TEST(DissectorLinks, AnAnswerLinksToItsRequestInASinglePassToo) {
  ASSERT_STRNE(KORVANE_TSHARK, "");
  ScopedTestDirectory directory;
  const std::vector<Exchanged> exchanges = Exchanges();
  // The first two rows keep frame numbers 1 and 2 in this shorter capture, so the links expected
  // of the answer hold unchanged.
  const TsharkView view = RunTshark({exchanges[0].datagram, exchanges[1].datagram});
  ASSERT_EQ(view.pdmlStatus, 0) << view.errors;
  const std::vector<ShownPacket> packets = ParsePdml(view.pdml, "korvane");
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(Links(packets[0].fields), std::vector<ShownField>{}) << "its answer is not read yet";
  EXPECT_EQ(Links(packets[1].fields), exchanges[1].links);
}

// The byte-exact examples of the protocol's description (docs/protocol.md):
// each fenced hex block, with the line before it ("Example, 25 bytes, with
// the trailer:") and the heading it stands under ("### `RollRequest` (type
// 0)").
struct DocExample {
  // The paragraph before the block joined into one line. It states the byte count and whether
  // there is a trailer, an echo or a zero cookie, and the test holds the bytes to those words.
  std::string lead;
  std::string heading;
  Bytes bytes;
  // Set by any word that is not two hex digits. Parsing goes on, and the test reports it together
  // with the example's heading.
  bool badHex = false;
};

// Reads the document line by line in two states, inside a hex block or outside. Outside, it keeps
// the latest heading and the latest paragraph, and the opening of a block takes both as they stand
// at that moment.
std::vector<DocExample> DocExamples() {
  std::vector<DocExample> examples;
  std::string heading;
  std::string previous;
  bool paragraphEnded = true;
  // The block being filled, or null outside of one. It points into examples, whose push_back may
  // move the elements; that is fine because nothing is pushed while a block is open and the
  // pointer is set afresh after each push.
  DocExample* open = nullptr;
  for (const std::string& line : Lines(ReadTextFile(KORVANE_PROTOCOL_DOC))) {
    if (open != nullptr) {
      // Tested before anything else in a block, so the closing fence is not read as hex, and a
      // line inside a block is not taken for a heading or a paragraph.
      if (line.rfind("```", 0) == 0) {
        open = nullptr;
        continue;
      }
      std::istringstream words(line);
      for (std::string word; words >> word;) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(word.c_str(), &end, 16);
        // "4B" passes, "4" fails for its length, and "4G" because strtoul stops at the G and
        // leaves end short of the word's end. The byte is stored in either case, so the count
        // still follows the number of words.
        if (word.size() != 2 || *end != '\0') open->badHex = true;
        open->bytes.push_back(static_cast<uint8_t>(value));
      }
      continue;
    }
    // There is no continue here, so a heading also counts as paragraph text below. A blank line
    // between heading and lead keeps it out of the lead, which must begin with "Example, ".
    if (line.rfind("#", 0) == 0) heading = line;
    // The opening line has to match in full. Blocks fenced in another way are read as ordinary
    // text and give no example.
    if (line == "```hex") {
      examples.push_back({previous, heading, {}});
      // Keeps a second block that follows without text of its own from taking over the lead of the
      // first; its empty lead then fails the prefix check in the test.
      previous.clear();
      open = &examples.back();
      continue;
    }
    // The lead is the whole paragraph before the block.
    if (line.empty()) {
      // A blank line marks the end of the paragraph without clearing it, so the lead outlives the
      // blank line between it and its block.
      paragraphEnded = true;
    } else {
      // The first line of a new paragraph drops the old one. "Example, 25 bytes, with" and "the
      // trailer:" on two lines become "Example, 25 bytes, with the trailer:", so phrases broken
      // across lines are still found.
      if (paragraphEnded) previous.clear();
      paragraphEnded = false;
      previous += previous.empty() ? line : " " + line;
    }
  }
  return examples;
}

// The type numbers a heading names: "(type 5) and `ShowText` (type 7)", "Type 1".
std::vector<std::string> HeadingTypes(const std::string& heading) {
  std::vector<std::string> types;
  // Lower case throughout, so that "Type 1" at the start of a heading is found as well as "(type
  // 5)".
  std::string lower = heading;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (size_t at = lower.find("type "); at != std::string::npos; at = lower.find("type ", at + 1)) {
    // Skips the five characters of "type " and then runs over the digits. A heading with the word
    // but no number behind it adds nothing, and "(type 5) and ... (type 7)" gives 5 and 7.
    size_t end = at + 5;
    while (end < lower.size() && std::isdigit(static_cast<unsigned char>(lower[end]))) ++end;
    if (end > at + 5) types.push_back(lower.substr(at + 5, end - at - 5));
  }
  return types;
}

// A plain substring search that minds upper and lower case, so the document has to use the exact
// phrases that the test asks for.
bool Mentions(const std::string& text, const char* words) { return text.find(words) != std::string::npos; }

TEST(ProtocolDocExamples, EachDecodesAsItsHeadingAndLeadLineSay) {
  ASSERT_STRNE(KORVANE_TSHARK, "");
  const std::vector<DocExample> examples = DocExamples();
  // Stops here if the parser finds too few blocks, for instance after a change of the fence style.
  // Without this, the loop below would check little or nothing.
  ASSERT_GE(examples.size(), 20u) << "the description has an example of every message";
  ScopedTestDirectory directory;
  std::vector<CapturedDatagram> datagrams;
  // Everything is sent from client to server, the answers too. Messages such as PlayerFound and
  // Challenge, and the echo of a reply, must therefore be recognised from their bytes and not from
  // the ports.
  for (const DocExample& example : examples) datagrams.push_back(ToServer(example.bytes));
  const TsharkView view = RunTshark(datagrams);
  ASSERT_EQ(view.pdmlStatus, 0) << view.errors;
  ASSERT_EQ(view.errors.find("Lua"), std::string::npos) << view.errors;
  const std::vector<ShownPacket> packets = ParsePdml(view.pdml, "korvane");
  ASSERT_EQ(packets.size(), examples.size());

  // Collects the type numbers as the dissector shows them, for the count of distinct types after
  // the loop.
  std::set<std::string> typesShown;
  for (size_t i = 0; i < examples.size(); ++i) {
    const DocExample& example = examples[i];
    SCOPED_TRACE(example.heading + " / " + example.lead);
    EXPECT_FALSE(example.badHex);
    // "Example, 25 bytes, ...": the count the text gives is the block's.
    const std::string prefix = "Example, ";
    // An assertion that ends the test, because the next line reads the number right behind the
    // prefix and needs a lead at least that long.
    ASSERT_EQ(example.lead.rfind(prefix, 0), 0u);
    // strtoul stops at the first character that is not a digit, so "Example, 25 bytes, with" gives
    // 25.
    EXPECT_EQ(std::strtoul(example.lead.c_str() + prefix.size(), nullptr, 10), example.bytes.size());
    EXPECT_EQ(packets[i].stack, "raw:ip:udp:korvane");
    EXPECT_FALSE(packets[i].luaError);
    std::string type;
    bool proof = false;
    bool echo = false;
    // The latest field of the protocol seen so far. A warning's own field comes right before its
    // message, so when the message arrives this names the warning it belongs to.
    std::string flag;
    for (const ShownField& field : packets[i].fields) {
      // Type 1 is flagged as the type nobody sends, and that is all.
      if (field.first.rfind("korvane.", 0) == 0) flag = field.first;
      // An example must decode without any expert message, so a malformed one in the document
      // fails here. The one exception goes by the warning's field and not its text.
      if (field.first == "_ws.expert.message" && flag != "korvane.unusedType")
        ADD_FAILURE() << "an example the dissector flags: " << field.second;
      if (field.first == "korvane.type") type = field.second;
      if (field.first == "korvane.proof") proof = true;
      if (field.first == "korvane.echo") echo = true;
    }
    // A heading may cover several messages, so the shown type has to be one of its numbers. Both
    // sides are decimal text: type 10 is compared as "10" and does not match a 1.
    const std::vector<std::string> headingTypes = HeadingTypes(example.heading);
    EXPECT_NE(std::find(headingTypes.begin(), headingTypes.end(), type), headingTypes.end())
        << "shown as type " << type;
    typesShown.insert(type);
    // Equality checks both directions: a trailer that the lead does not mention fails just like
    // one that is promised and missing. The echo goes the same way.
    EXPECT_EQ(proof, Mentions(example.lead, "with the trailer"));
    EXPECT_EQ(echo, Mentions(example.lead, "with the echo"));
    if (proof) {
      // Looks for the exact name and value of the cookie's state, the same text that ProofFields
      // expects of a zero cookie. A set cookie gives another value, and then the lead must not
      // speak of a zero cookie.
      const bool zeroShown = std::find(packets[i].fields.begin(), packets[i].fields.end(),
                                       ShownField{"korvane.cookie.state", "zero: asks for a challenge"}) !=
                             packets[i].fields.end();
      EXPECT_EQ(zeroShown, Mentions(example.lead, "zero cookie"));
    }
  }
  // The set holds distinct values, so several examples of one type count once. Eleven together
  // with the heading check above means that no type can be left out and made up for by repeats of
  // another.
  EXPECT_EQ(typesShown.size(), 11u) << "an example of each type 0 to 10";
}

}  // namespace
