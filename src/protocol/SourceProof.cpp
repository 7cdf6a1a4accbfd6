#include "protocol/SourceProof.h"

#include <cstring>

#include "host/HostMemory.h"
#include "platform/Platform.h"
#include "protocol/ChallengeAllowance.h"
#include "protocol/SourceSecret.h"
#include "protocol/UnvalidatedReplyBudget.h"

namespace {

uint32_t CookieSlotNow() { return PlatformMilliseconds() / kCookieSlotMilliseconds; }

// The millisecond clock wraps after 49.7 days: its last slot is cut short
// and slot 0 follows it, so that is slot 0's previous one. Their parities
// differ, as those of any two slots in a row.
inline constexpr uint32_t kLastSlot = UINT32_MAX / kCookieSlotMilliseconds;
static_assert(kLastSlot % 2 == 1, "the slot before slot 0 has the other parity");

uint32_t PreviousSlot(uint32_t slot) { return slot == 0 ? kLastSlot : slot - 1; }

// The hash, under the slot's key, of the address and port as the socket
// address holds them. The cookie's lowest bit carries the slot's parity,
// so that a check hashes only for the one slot that the cookie can be of:
// the current one, or the one before.
void MakeCookie(const SenderAddress& sender, uint32_t slot, uint8_t (&cookie)[kCookieSize]) {
  uint8_t message[6];
  SetFieldAt<uint32_t>(message, 0, sender.address);
  SetFieldAt<uint16_t>(message, 4, sender.port);
  const uint64_t hash = (HashUnderSlotKey(slot, message, sizeof message) & ~1ull) | (slot & 1u);
  SetFieldAt<uint64_t>(cookie, 0, hash);
}

// Compares all eight bytes whatever they hold, as two words, so that the
// time taken tells nothing of how much of a guess was right.
bool SameCookie(const uint8_t (&left)[kCookieSize], const uint8_t* right) {
  const uint32_t differences = (FieldAt<uint32_t>(left, 0) ^ FieldAt<uint32_t>(right, 0)) |
                               (FieldAt<uint32_t>(left, 4) ^ FieldAt<uint32_t>(right, 4));
  return differences == 0;
}

bool IsZeroCookie(const uint8_t* cookie) {
  return (FieldAt<uint32_t>(cookie, 0) | FieldAt<uint32_t>(cookie, 4)) == 0;
}

// Validated or Unproven, renew set for the previous slot's cookie.
void CheckCookie(const uint8_t* cookie, RequestProof& proof) {
  proof.state = ProofState::Unproven;
  if (IsZeroCookie(cookie)) return;
  const uint32_t now = CookieSlotNow();
  const uint32_t slot = (cookie[0] & 1u) == (now & 1u) ? now : PreviousSlot(now);
  uint8_t expected[kCookieSize];
  MakeCookie(proof.sender, slot, expected);
  if (!SameCookie(expected, cookie)) return;
  proof.state = ProofState::Validated;
  proof.renew = slot != now;
}

}  // namespace

uint32_t StringFieldsEnd(const ExtDatagram& packet, uint32_t offset, uint32_t strings) {
  if (packet.size < kProofTrailerSize) return 0;
  const uint32_t trailerAt = packet.size - kProofTrailerSize;
  uint32_t at = offset;
  for (uint32_t i = 0; i < strings; ++i) {
    while (at < trailerAt && packet.buffer[at] != 0) ++at;
    if (at >= trailerAt) return 0;
    ++at;
  }
  return at;
}

RequestProof ProveRequest(const ExtDatagram& packet, uint32_t fieldsSize) {
  RequestProof proof{};
  proof.state = ProofState::Legacy;
  if (!HasSourceSecret() || fieldsSize == 0 || packet.size < fieldsSize + kProofTrailerSize) return proof;
  const uint8_t* trailer = packet.buffer + packet.size - kProofTrailerSize;
  if (FieldAt<uint32_t>(trailer, ProofOffset::Magic) != FieldAt<uint32_t>(kProofMagic, 0)) return proof;
  if (!FindSender(packet, &proof.sender)) return proof;
  std::memcpy(proof.nonce, trailer + ProofOffset::Nonce, kNonceSize);
  CheckCookie(trailer + ProofOffset::Cookie, proof);
  return proof;
}

void SendChallenge(const ExtDatagram& packet, const RequestProof& proof) {
  uint8_t challenge[kChallengeSize];
  SetFieldAt<uint16_t>(challenge, ExtOffset::Magic, ExtMagic);
  SetFieldAt<uint16_t>(challenge, ExtOffset::Type, static_cast<uint16_t>(ExtMessageType::Challenge));
  uint8_t cookie[kCookieSize];
  MakeCookie(proof.sender, CookieSlotNow(), cookie);
  std::memcpy(challenge + ChallengeOffset::Cookie, cookie, kCookieSize);
  std::memcpy(challenge + ChallengeOffset::Nonce, proof.nonce, kNonceSize);
  SendReplyFrom(packet, challenge, kChallengeSize);
}

void ChallengeRequest(const ExtDatagram& packet, const RequestProof& proof) {
  if (DrawChallengeAllowance(proof.sender)) SendChallenge(packet, proof);
}

void RenewCookie(const ExtDatagram& packet, const RequestProof& proof) {
  if (proof.state == ProofState::Validated && proof.renew) SendChallenge(packet, proof);
}

uint32_t RepliedSize(const RequestProof& proof, uint32_t size) {
  return proof.state == ProofState::Validated ? size + kEchoSize : size;
}

void SendProvenReply(const ExtDatagram& packet, const RequestProof& proof, uint8_t* reply, uint32_t size) {
  if (proof.state != ProofState::Validated) {
    if (DrawUnvalidatedReplyBytes(size)) SendReplyFrom(packet, reply, size);
    return;
  }
  std::memcpy(reply + size + EchoOffset::Magic, kProofMagic, kProofMagicSize);
  std::memcpy(reply + size + EchoOffset::Nonce, proof.nonce, kNonceSize);
  SendReplyFrom(packet, reply, size + kEchoSize);
}
