/*
 * Turns names and texts into request datagrams, and checks and unpacks the datagrams that come
 * back. A string first passes EncodeName or EncodeText, and only the bytes of a result with an
 * empty error may go on to the request encoders, which append them without a further look. The
 * decoders test header and length before they copy anything, and numbers of several bytes are read
 * and written low byte first. An answer that carries an echo goes through SplitEcho, which yields
 * the length of the plain answer.
 */
#include "QueryWire.h"

#include <cstring>

#include "TextCodec.h"

namespace {

Bytes Header(ExtMessageType type) {
  const auto value = static_cast<uint16_t>(type);
  return {static_cast<uint8_t>(ExtMagic & 0xFF), static_cast<uint8_t>(ExtMagic >> 8),
          static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
}

// The zero byte is the only thing that marks the end of a string. One inside text would end it
// early, and in EncodeTextForPlayer it would move the start of the second string.
void AppendString(Bytes& bytes, const std::string& text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back(0);
}

// Does not check bounds, so the caller must know that offset + 1 lies inside bytes. The bytes 34
// 12 read as 0x1234.
uint16_t U16At(const Bytes& bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

uint32_t U32At(const Bytes& bytes, size_t offset) {
  return static_cast<uint32_t>(U16At(bytes, offset)) |
         (static_cast<uint32_t>(U16At(bytes, offset + 2)) << 16);
}

// Each byte is widened before its shift, because at[3] << 24 as an int could reach the sign bit.
uint32_t U32At(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// The header of a reply: the magic and the expected type.
bool CheckHeader(const Bytes& datagram, ExtMessageType expected, std::string* error) {
  // The size is tested first: for a short datagram the || stops there and the magic is not read.
  if (datagram.size() < kExtHeaderSize || U16At(datagram, ExtOffset::Magic) != ExtMagic) {
    *error = "the answer is not an extension packet";
    return false;
  }
  const uint16_t type = U16At(datagram, ExtOffset::Type);
  if (type != static_cast<uint16_t>(expected)) {
    *error = "the answer has type " + std::to_string(type) + ", not " +
             std::to_string(static_cast<uint16_t>(expected));
    return false;
  }
  return true;
}

WireString Refuse(const std::string& error) { return WireString{{}, error}; }

}  // namespace

WireString EncodeName(const std::string& utf8) {
  if (HasControlCharacter(utf8)) return Refuse("the name holds a control character");
  const CodePage& page = NameCodePage();
  const std::string pageName = "code page " + std::to_string(page.Number());
  const auto bytes = page.FromUtf8(utf8);
  if (!bytes)
    return Refuse("the name holds a character that " + pageName + ", the names' encoding, cannot carry");
  if (bytes->empty()) return Refuse("the name is empty");
  // One byte of the field is kept for the NUL. The limit counts bytes, not characters: in a
  // double-byte page eight two-byte characters take 16 bytes and are refused, which is why that
  // message speaks of bytes.
  if (bytes->size() > kNameFieldSize - 1) {
    if (page.DoubleByte()) {
      return Refuse("the name takes " + std::to_string(bytes->size()) + " bytes in " + pageName +
                    "; a name has at most 15 bytes");
    }
    return Refuse("the name has " + std::to_string(bytes->size()) + " characters; a name has at most 15");
  }
  return WireString{*bytes, {}};
}

WireString EncodeText(const std::string& utf8) {
  if (HasControlCharacter(utf8)) return Refuse("the text holds a control character");
  // ISO 8859-1 has one byte per character, so the size below is also the number of characters. An
  // empty text passes, unlike an empty name.
  const auto bytes = Utf8ToLatin1(utf8);
  if (!bytes) return Refuse("the text holds a character that ISO 8859-1, the texts' encoding, cannot carry");
  if (bytes->size() > kTextFieldSize - 1) {
    return Refuse("the text has " + std::to_string(bytes->size()) + " characters; a text has at most 59");
  }
  return WireString{*bytes, {}};
}

Bytes EncodeStatusQuery() { return Header(ExtMessageType::StatusQuery); }

Bytes EncodeFindPlayer(const std::string& nameBytes) {
  Bytes bytes = Header(ExtMessageType::FindPlayer);
  AppendString(bytes, nameBytes);
  return bytes;
}

Bytes EncodeShowText(const std::string& textBytes, bool onlyIfEnabled) {
  Bytes bytes = Header(onlyIfEnabled ? ExtMessageType::ShowTextIfEnabled : ExtMessageType::ShowText);
  AppendString(bytes, textBytes);
  return bytes;
}

Bytes EncodeTextForPlayer(const std::string& nameBytes, const std::string& textBytes) {
  Bytes bytes = Header(ExtMessageType::TextForPlayer);
  AppendString(bytes, nameBytes);
  AppendString(bytes, textBytes);
  return bytes;
}

// A field without a zero byte yields all size bytes, and nothing past them is read.
std::string FieldString(const uint8_t* field, size_t size) {
  size_t length = 0;
  while (length < size && field[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(field), length);
}

// Use reply only when this returns true: a refused name leaves it with the new status and part of
// the roster.
bool DecodeStatusReply(const Bytes& datagram, StatusReply* reply, std::string* error) {
  if (!CheckHeader(datagram, ExtMessageType::StatusQuery, error)) return false;
  const size_t size = datagram.size();
  // At least one player is required, 72 + 18 = 90 bytes. This also keeps the subtraction below
  // from wrapping around.
  if (size < StatusReplySize(1)) {
    *error = "the status answer has " + std::to_string(size) + " bytes; it needs at least " +
             std::to_string(StatusReplySize(1));
    return false;
  }
  // 126 bytes leave 54 for the roster, three players; 100 bytes leave 28, which is no multiple of
  // 18.
  if ((size - kStatusReplyHeaderSize) % kRosterEntrySize != 0) {
    *error = "the status answer has " + std::to_string(size) + " bytes, which is not 72 + 18 per player";
    return false;
  }
  reply->optionWord = U32At(datagram, ExtOffset::OptionWord);
  std::memcpy(reply->status.data(), datagram.data() + ExtOffset::Status, kStatusRecordSize);
  reply->roster.clear();
  for (size_t offset = ExtOffset::Roster; offset < size; offset += kRosterEntrySize) {
    RosterEntry entry;
    // Copies the wire bytes straight over the struct, so RosterEntry must have exactly the layout
    // and size of an entry on the wire.
    std::memcpy(&entry, datagram.data() + offset, sizeof entry);
    if (std::memchr(entry.name, 0, sizeof entry.name) == nullptr) {
      *error = "player " + std::to_string(reply->roster.size() + 1) +
               " of the status answer has a name without its end";
      return false;
    }
    reply->roster.push_back(entry);
  }
  return true;
}

bool DecodePlayerFound(const Bytes& datagram, PlayerFoundReply* reply, std::string* error) {
  if (!CheckHeader(datagram, ExtMessageType::PlayerFound, error)) return false;
  if (datagram.size() != kPlayerFoundSize) {
    *error = "the player answer has " + std::to_string(datagram.size()) + " bytes, not 22";
    return false;
  }
  reply->side = datagram[4];
  reply->objectByte = datagram[5];
  reply->text = FieldString(datagram.data() + 6, kNameFieldSize);
  return true;
}

bool DecodeChallenge(const uint8_t* data, size_t size, ChallengeReply* challenge) {
  // U32At puts the first two bytes in the low half, so the magic stands low and the type high.
  const uint32_t header = ExtMagic | (static_cast<uint32_t>(ExtMessageType::Challenge) << 16);
  if (size != kChallengeSize || U32At(data) != header) return false;
  std::memcpy(challenge->cookie.data(), data + ChallengeOffset::Cookie, kCookieSize);
  challenge->nonce = U32At(data + ChallengeOffset::Nonce);
  return true;
}

bool SplitEcho(const uint8_t* data, size_t size, ExtMessageType answerType, size_t* answerSize,
               uint32_t* nonce) {
  if (size < kEchoSize) return false;
  // The length alone tells an echo from a further player, since 8 is no multiple of 18: a plain
  // answer of 108 bytes would leave 100 here, and 28 % 18 is not zero.
  const size_t answer = size - kEchoSize;
  const bool answerLength =
      answerType == ExtMessageType::PlayerFound
          ? answer == kPlayerFoundSize
          : answer >= StatusReplySize(1) && (answer - kStatusReplyHeaderSize) % kRosterEntrySize == 0;
  // The magic is compared only once the length fits, and the outputs stay untouched on failure.
  if (!answerLength || std::memcmp(data + answer + EchoOffset::Magic, kProofMagic, kProofMagicSize) != 0) {
    return false;
  }
  *answerSize = answer;
  *nonce = U32At(data + answer + EchoOffset::Nonce);
  return true;
}
