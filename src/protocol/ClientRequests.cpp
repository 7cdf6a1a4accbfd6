// Weapon rolls and trap placements that clients ask of the server, and the
// server's confirmation of a roll. A request is carried out only on the
// server, only for a player of the host's player walk other than the
// server's own, and only when it comes from the source that the player's
// requests come from.
#include "actions/Traps.h"
#include "actions/WeaponRoll.h"
#include "host/HostBindings.h"
#include "host/HostRecords.h"
#include "options/OptionBits.h"
#include "protocol/ChallengeAllowance.h"
#include "protocol/ExtHandlers.h"
#include "protocol/FeedbackLimit.h"
#include "protocol/ReplyRateLimit.h"
#include "protocol/SenderBindings.h"
#include "protocol/SourceProof.h"
#include "protocol/ServerProof.h"

namespace {

inline constexpr uint32_t kRollDoneSound = 895;
inline constexpr uint32_t kSoundVolume = 100;

// Only a server carries out its players' requests, and only with weapon
// roll on.
bool CarriesOutRequests() { return HostModeTest(1) != 0 && IsOptionSet(OptionBit::MouseKeyboardRoll); }

// The id is the object id of a player of the host's player walk: only then
// is its object a player's entity.
bool IsWalkedPlayer(uint32_t playerId) {
  for (uint8_t* player = HostFirstPlayer(); player != nullptr; player = HostNextPlayer(player)) {
    if (FieldAt<uint32_t>(player, PlayerField::ObjectId) == playerId) return true;
  }
  return false;
}

// The server's own player, by its id or by its entity.
bool IsServerOwnPlayer(uint32_t playerId, uint8_t* object) {
  if (playerId == HostLocalPlayerId()) return true;
  const uint8_t* localEntity = HostLocalEntity();
  return localEntity != nullptr && EntityOfObject(object) == localEntity;
}

// The entity of the player a request names, when that player is one of the
// server's clients and the request comes from the source that player's
// requests come from; null otherwise. A bound source draws on its
// binding's allowance, and a binding that still names the player's object
// spares the walk of the players. A source that is not bound to the player
// draws on its own allowance before the player is looked for, so that
// strangers cannot make the server walk its players without limit; all
// sources together are not limited here, since a request brings back no
// more than it sent, and queries that flood the overall allowance do not
// keep a joining player's requests out.
uint8_t* FindRequestingEntity(const ExtDatagram& packet, const RequestProof& proof) {
  SenderAddress sender = proof.sender;
  if (proof.state == ProofState::Legacy && !FindSender(packet, &sender)) return nullptr;
  const SourceProven proven = ProvenOf(proof);
  const uint32_t playerId = FieldAt<uint32_t>(packet.buffer, ExtOffset::PlayerId);
  const BindingDraw draw = DrawBindingAllowance(playerId, sender, proven);
  if (draw == BindingDraw::Refused) return nullptr;
  if (draw == BindingDraw::NotBound && !DrawSourceAllowance(sender.address, proven)) return nullptr;
  uint8_t* object = HostObjectById(playerId);
  if (object == nullptr) {
    ForgetPlayerSender(playerId);
    return nullptr;
  }
  if (IsServerOwnPlayer(playerId, object)) return nullptr;
  if (draw == BindingDraw::Drawn && ConfirmBinding(playerId, object, sender, proven)) return EntityOfObject(object);
  if (!IsWalkedPlayer(playerId)) return nullptr;
  if (!AcceptRequestSender(playerId, object, sender, proven)) return nullptr;
  return EntityOfObject(object);
}

// A request whose cookie is not valid, for a player of the server's
// clients, gets the challenge. An id that names no object, or the server's
// own player, spends nothing. The source bound to the player (its client,
// whose cookie expired) is challenged from its binding's allowance, which
// nobody else draws on; any other source from its share of the challenges,
// before the players are walked to tell whether the id is a client's.
void ChallengeClientRequest(const ExtDatagram& packet, const RequestProof& proof) {
  const uint32_t playerId = FieldAt<uint32_t>(packet.buffer, ExtOffset::PlayerId);
  uint8_t* object = HostObjectById(playerId);
  if (object == nullptr || IsServerOwnPlayer(playerId, object)) return;
  const BindingDraw draw = DrawBindingChallenge(playerId, proof.sender);
  if (draw == BindingDraw::Refused) return;
  if (draw == BindingDraw::Drawn && ConfirmBinding(playerId, object, proof.sender, SourceProven::No))
    return SendChallenge(packet, proof);
  if (DrawChallengeAllowance(proof.sender) && IsWalkedPlayer(playerId)) SendChallenge(packet, proof);
}

void RollRequestedWeapon(ExtDatagram& packet, const RequestProof& proof) {
  uint8_t* entity = FindRequestingEntity(packet, proof);
  if (entity == nullptr) return;
  uint8_t& rollFlags = packet.buffer[ExtOffset::RollFlags];
  const bool fromKey = (rollFlags & kRollFromKey) != 0;
  if (fromKey) rollFlags = static_cast<uint8_t>(rollFlags & ~kRollFromKey);
  // A player of side 1 rolls only with the roll keys, not with the wheel.
  if (EntitySide(entity) != 0 && !fromKey) return;
  if (RollWeapon(entity, rollFlags) == 0) return;
  uint8_t reply[kRollDoneSize + kEchoSize];
  SetFieldAt<uint16_t>(reply, ExtOffset::Magic, ExtMagic);
  SetFieldAt<uint16_t>(reply, ExtOffset::Type, static_cast<uint16_t>(ExtMessageType::RollDone));
  SendProvenReply(packet, proof, reply, kRollDoneSize);
}

}  // namespace

void HandleRollRequest(ExtDatagram& packet) {
  if (packet.size < kRollRequestSize || !CarriesOutRequests()) return;
  const RequestProof proof = ProveRequest(packet, kRollRequestSize);
  if (proof.state == ProofState::Unproven) return ChallengeClientRequest(packet, proof);
  RollRequestedWeapon(packet, proof);
  RenewCookie(packet, proof);
}

void HandleTrapRequest(ExtDatagram& packet) {
  if (packet.size < kTrapRequestSize || !CarriesOutRequests()) return;
  const RequestProof proof = ProveRequest(packet, kTrapRequestSize);
  if (proof.state == ProofState::Unproven) return ChallengeClientRequest(packet, proof);
  if (uint8_t* entity = FindRequestingEntity(packet, proof)) PlaceTrap(entity);
  RenewCookie(packet, proof);
}

// The sound only for a RollDone that answers this client's roll, as far
// as it can tell, and no more often than the sounds' allowance lets anyone
// make it play.
void HandleRollDone(const ExtDatagram& packet) {
  if (TakeRollDone(packet) && DrawRollSoundAllowance()) HostPlaySound(kRollDoneSound, kSoundVolume);
}
