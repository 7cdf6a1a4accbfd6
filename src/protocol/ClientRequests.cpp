// Weapon rolls and trap placements that clients ask of the server, and the
// server's confirmation of a roll.
#include "actions/Traps.h"
#include "actions/WeaponRoll.h"
#include "host/HostBindings.h"
#include "host/HostRecords.h"
#include "options/OptionBits.h"
#include "protocol/ExtHandlers.h"
#include "protocol/SenderBindings.h"

namespace {

inline constexpr uint32_t kRollDoneSound = 895;
inline constexpr uint32_t kSoundVolume = 100;

// The entity of the player a request names, when that player is present and
// the request comes from the source the player's requests come from; null
// otherwise.
uint8_t* FindRequestingEntity(const ExtDatagram& packet) {
  const uint32_t playerId = FieldAt<uint32_t>(packet.buffer, ExtOffset::PlayerId);
  uint8_t* object = HostObjectById(playerId);
  if (object == nullptr) {
    ForgetPlayerSender(playerId);
    return nullptr;
  }
  SenderAddress sender{};
  if (!FindSender(packet, &sender) || !AcceptRequestSender(playerId, object, sender)) return nullptr;
  return EntityOfObject(object);
}

}  // namespace

void HandleRollRequest(ExtDatagram& packet) {
  if (packet.size < kRollRequestSize || !IsOptionSet(OptionBit::MouseKeyboardRoll)) return;
  uint8_t* entity = FindRequestingEntity(packet);
  if (entity == nullptr) return;
  uint8_t& rollFlags = packet.buffer[ExtOffset::RollFlags];
  const bool fromKey = (rollFlags & kRollFromKey) != 0;
  if (fromKey) rollFlags = static_cast<uint8_t>(rollFlags & ~kRollFromKey);
  // A player of side 1 rolls only with the roll keys, not with the wheel.
  if (EntitySide(entity) != 0 && !fromKey) return;
  if (RollWeapon(entity, rollFlags) == 0) return;
  SetFieldAt<uint16_t>(packet.buffer, ExtOffset::Type, static_cast<uint16_t>(ExtMessageType::RollDone));
  SendReply(packet, kRollDoneSize);
}

void HandleTrapRequest(ExtDatagram& packet) {
  if (packet.size < kTrapRequestSize || !IsOptionSet(OptionBit::MouseKeyboardRoll)) return;
  uint8_t* entity = FindRequestingEntity(packet);
  if (entity != nullptr) PlaceTrap(entity);
}

void HandleRollDone(const ExtDatagram&) { HostPlaySound(kRollDoneSound, kSoundVolume); }
