// Texts shown to the local user, and a text that the server passes on to
// one of its players.
#include <cstring>

#include "host/HostBindings.h"
#include "host/HostRecords.h"
#include "options/OptionBits.h"
#include "protocol/ExtHandlers.h"
#include "protocol/FeedbackLimit.h"
#include "protocol/ReplyRateLimit.h"
#include "protocol/Roster.h"
#include "protocol/SenderBindings.h"
#include "protocol/SourceProof.h"

namespace {

inline constexpr uint32_t kTextShownSound = 901;
inline constexpr uint32_t kSoundVolume = 100;

// A message text as the packet carries it at offset, cut to 59 characters.
struct MessageText {
  char bytes[kTextFieldSize];
  uint32_t length;
};

MessageText ReadMessageText(const ExtDatagram& packet, uint32_t offset) {
  MessageText text;
  ReadPacketString(packet, offset, text.bytes, sizeof text.bytes);
  text.length = static_cast<uint32_t>(std::strlen(text.bytes));
  return text;
}

// Shows the text (one byte a character) and plays the message sound, as
// long as the texts' allowance lasts: anyone may send this instance texts.
void ShowMessageText(const MessageText& text) {
  if (!DrawShownTextAllowance()) return;
  uint16_t units[kTextFieldSize] = {};
  for (uint32_t i = 0; i < text.length; ++i) units[i] = static_cast<uint8_t>(text.bytes[i]);
  HostShowMessage(units);
  HostPlaySound(kTextShownSound, kSoundVolume);
}

bool IsServerOwnPlayer(const uint8_t* player, uint8_t* object) {
  if (FieldAt<uint32_t>(player, PlayerField::ObjectId) == HostLocalPlayerId()) return true;
  const uint8_t* localEntity = HostLocalEntity();
  return object != nullptr && localEntity != nullptr && EntityOfObject(object) == localEntity;
}

// Rewrites the packet into a ShowText of text; its length with the NUL.
uint32_t RewriteAsShowText(ExtDatagram& packet, const MessageText& text) {
  SetFieldAt<uint16_t>(packet.buffer, ExtOffset::Type, static_cast<uint16_t>(ExtMessageType::ShowText));
  std::memcpy(packet.buffer + ExtOffset::Payload, text.bytes, text.length + 1);
  return ExtOffset::Payload + text.length + 1;
}

// The text of the request rewritten as a ShowText for the player it names,
// shown here or sent on to the machine the player's requests come from.
void PassTextOn(ExtDatagram& packet) {
  RosterEntry lookup{};
  const uint32_t nameLength = ReadPacketString(packet, ExtOffset::Payload, lookup.name, kNameFieldSize);
  if (nameLength >= kNameFieldSize) return;
  uint8_t* player = nullptr;
  uint8_t* object = nullptr;
  if (FindPlayerRecordByName(lookup, player, object) == 0) return;
  const MessageText text = ReadMessageText(packet, ExtOffset::Payload + nameLength + 1);
  const uint32_t showTextSize = RewriteAsShowText(packet, text);
  // The found player sees the text: on this machine when it is the server's
  // own player, else on the machine its requests come from.
  if (IsServerOwnPlayer(player, object)) {
    ShowMessageText(text);
    return;
  }
  SenderAddress peer{};
  const uint32_t playerId = FieldAt<uint32_t>(player, PlayerField::ObjectId);
  if (object != nullptr && FindPlayerSender(playerId, object, &peer))
    SendToPeer(packet, peer, packet.buffer, showTextSize);
}

}  // namespace

void HandleShowTextIfEnabled(const ExtDatagram& packet) {
  if (IsOptionSet(OptionBit::ExtensionMessages)) ShowMessageText(ReadMessageText(packet, ExtOffset::Payload));
}

void HandleShowText(const ExtDatagram& packet) {
  ShowMessageText(ReadMessageText(packet, ExtOffset::Payload));
}

// A text passed on is an answer of its requester: it draws on the
// requester's reply allowance before the lookup, like the other queries,
// and with a trailer it is proved first, like them.
void HandleTextForPlayer(ExtDatagram& packet) {
  if (HostModeTest(1) == 0 || !IsOptionSet(OptionBit::ExtensionMessages)) return;
  const RequestProof proof = ProveRequest(packet, StringFieldsEnd(packet, ExtOffset::Payload, 2));
  if (proof.state == ProofState::Unproven) return ChallengeRequest(packet, proof);
  if (DrawRequestReplyAllowance(proof, packet)) PassTextOn(packet);
  RenewCookie(packet, proof);
}
