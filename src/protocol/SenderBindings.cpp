#include "protocol/SenderBindings.h"

#include "host/HostBindings.h"
#include "platform/Platform.h"
#include "platform/SpinLock.h"
#include "protocol/TokenBucket.h"

namespace {

inline constexpr BucketRule kBindingRule = {20 * kUnit, 10};

// A cookie proves an address, not a player: one address, whatever its
// ports and cookies, holds at most 4 present players, one /24 at most 16.
inline constexpr uint32_t kMostPlayersOfAddress = 4;
inline constexpr uint32_t kMostPlayersOfNetwork = 16;

// A validated binding that has carried no request this long may be taken
// by another validated source: what an address binds and then leaves idle
// goes back to whoever asks with proof.
inline constexpr uint32_t kIdleBindingMilliseconds = 30000;

struct SenderBinding {
  uint32_t playerId;
  const uint8_t* object;  // what the id named when the binding was made
  SenderAddress sender;
  bool used;
  bool validated;          // made or confirmed by a request with proof
  Bucket allowance;        // the binding's requests
  uint32_t lastRequestAt;  // PlatformMilliseconds() of its last request carried
};

// The /24 of an address as the socket address holds it (network byte
// order, read as a little-endian word): its first three bytes.
inline constexpr uint32_t kNetworkMask = 0x00FFFFFFu;

bool SameNetwork(uint32_t left, uint32_t right) { return ((left ^ right) & kNetworkMask) == 0; }

bool IsIdle(const SenderBinding& binding, uint32_t now) {
  return now - binding.lastRequestAt >= kIdleBindingMilliseconds;
}

// The lock guards the table only: whether a bound player is still present
// is asked of the host with the lock released, and a change decided on
// what was read before is made only when the table's version shows that
// nothing changed meanwhile.
SenderBinding Bindings[kSenderBindingCapacity] = {};
uint32_t BindingsVersion = 0;
SpinLock BindingsLock;

// A decision that loses every race this often gives up, and the request
// goes unserved; the client asks again with its next request.
inline constexpr int kBindAttempts = 4;

// The player is still there: its id names the same object. Asked of the
// host, so never with the lock held.
bool IsPlayerPresent(uint32_t playerId, const uint8_t* object) { return HostObjectById(playerId) == object; }

// A player's binding is found through an index of twice the table's size,
// by a hash of the player's id with linear probing: a stranger's request
// naming a player asks for that binding first, and at most half full the
// index has a search end after about two probes, bound or not, on a full
// server as on an empty one (probing the table itself, a full table would
// leave a search for an unbound id nowhere to stop). At worst a search
// passes each binding once. A binding keeps its place in the table until
// it is dropped, and the index holds that place; dropping one closes its
// gap in the index by moving later entries of the run back, so there are
// no marks of dropped entries. A sender's binding is looked for only on
// the way to a new binding, and is found by walking the table.
inline constexpr uint32_t kIndexBits = 9;
inline constexpr uint32_t kIndexSize = 1u << kIndexBits;
inline constexpr uint32_t kIndexMask = kIndexSize - 1;
static_assert(kIndexSize >= 2 * kSenderBindingCapacity, "the index stays at most half full");

// Each place holds a binding's place in Bindings plus one, 0 when empty.
// Every used binding has exactly one place, every filled place names a
// used binding.
uint16_t BindingIndex[kIndexSize] = {};

// Where the probe for playerId begins: multiplying by 2^32 over the golden
// ratio spreads ids that follow each other, as the host gives them out,
// across the whole index.
uint32_t HomePlaceOf(uint32_t playerId) { return (playerId * 0x9E3779B9u) >> (32 - kIndexBits); }

uint32_t NextPlace(uint32_t place) { return (place + 1) & kIndexMask; }

SenderBinding& BindingAtPlace(uint32_t place) { return Bindings[BindingIndex[place] - 1]; }

// The index place of playerId's binding, or the empty place where the
// probe for it ends.
uint32_t FindPlaceOfPlayer(uint32_t playerId) {
  uint32_t place = HomePlaceOf(playerId);
  while (BindingIndex[place] != 0 && BindingAtPlace(place).playerId != playerId) place = NextPlace(place);
  return place;
}

SenderBinding* FindBindingOfPlayer(uint32_t playerId) {
  const uint32_t place = FindPlaceOfPlayer(playerId);
  return BindingIndex[place] == 0 ? nullptr : &BindingAtPlace(place);
}

// Enters a binding of a player who has none in the index.
void IndexBinding(const SenderBinding& binding) {
  BindingIndex[FindPlaceOfPlayer(binding.playerId)] = static_cast<uint16_t>(&binding - Bindings + 1);
}

// Empties the place and closes the gap: each later entry of the run whose
// probe passes the gap on the way from its home moves back into it, and
// its own place becomes the gap.
void UnindexPlace(uint32_t gap) {
  for (uint32_t place = NextPlace(gap); BindingIndex[place] != 0; place = NextPlace(place)) {
    const uint32_t fromHome = (place - HomePlaceOf(BindingAtPlace(place).playerId)) & kIndexMask;
    if (fromHome >= ((place - gap) & kIndexMask)) {
      BindingIndex[gap] = BindingIndex[place];
      gap = place;
    }
  }
  BindingIndex[gap] = 0;
}

SenderBinding* FindBindingOfSender(const SenderAddress& sender) {
  for (SenderBinding& binding : Bindings) {
    if (binding.used && binding.sender == sender) return &binding;
  }
  return nullptr;
}

SenderBinding* FindFreeBinding() {
  for (SenderBinding& binding : Bindings) {
    if (!binding.used) return &binding;
  }
  return nullptr;
}

// A change that decisions read before it must not outlive: it moves the
// version on.
void MarkValidated(SenderBinding& binding) {
  if (binding.validated) return;
  binding.validated = true;
  ++BindingsVersion;
}

// Whether the sender's address or its /24 holds its most players in
// bindings (those marked used), leaving out the player's own binding and
// the sender's, which a new binding takes the place of.
bool IsCrowded(const SenderBinding (&bindings)[kSenderBindingCapacity], uint32_t playerId,
               const SenderAddress& sender) {
  uint32_t ofAddress = 0;
  uint32_t ofNetwork = 0;
  for (const SenderBinding& binding : bindings) {
    if (!binding.used || binding.playerId == playerId || binding.sender == sender) continue;
    if (!SameNetwork(binding.sender.address, sender.address)) continue;
    ++ofNetwork;
    if (binding.sender.address == sender.address) ++ofAddress;
  }
  return ofAddress >= kMostPlayersOfAddress || ofNetwork >= kMostPlayersOfNetwork;
}

// What binding playerId to sender depends on, read under the lock.
struct BindingView {
  uint32_t version;
  SenderBinding otherPlayer;                  // the sender's binding to another player; unused when none
  bool full;                                  // no place without dropping players who left
  bool crowded;                               // the sender's address or /24 may hold its most players
  SenderBinding all[kSenderBindingCapacity];  // the table, read only when full or crowded
};

enum class BindingRead { Accepted, Refused, Undecided };

// Decides from the table alone when it can: the player is bound to the
// object it names now. Otherwise fills view for a decision after the host
// has been asked.
BindingRead ReadBindings(uint32_t playerId, const uint8_t* object, const SenderAddress& sender,
                         SourceProven proven, BindingView& view) {
  SpinLockGuard guard(BindingsLock);
  SenderBinding* bound = FindBindingOfPlayer(playerId);
  const bool withProof = proven == SourceProven::Yes;
  if (bound != nullptr && bound->object == object) {
    if (bound->sender == sender) {
      if (bound->validated && !withProof) return BindingRead::Refused;
      if (withProof) MarkValidated(*bound);
      return BindingRead::Accepted;
    }
    // Only a proven request takes a present player over, and only from a
    // binding that an unproven one made or that has gone idle.
    if (!withProof || (bound->validated && !IsIdle(*bound, PlatformMilliseconds())))
      return BindingRead::Refused;
  }
  view.version = BindingsVersion;
  const SenderBinding* other = FindBindingOfSender(sender);
  // A binding of this id to an older object belongs to a player who left.
  view.otherPlayer = other != nullptr && other != bound ? *other : SenderBinding{};
  view.full = bound == nullptr && !view.otherPlayer.used && FindFreeBinding() == nullptr;
  // What an unproven request bound to a proven source's address is dropped
  // for it.
  if (withProof && !view.otherPlayer.validated) view.otherPlayer.used = false;
  view.crowded = IsCrowded(Bindings, playerId, sender);
  if (view.full || view.crowded) {
    for (uint32_t i = 0; i < kSenderBindingCapacity; ++i) view.all[i] = Bindings[i];
  }
  return BindingRead::Undecided;
}

// Leaves marked, in view.all, the bindings whose players are still
// present.
void MarkPresentPlayers(BindingView& view) {
  for (SenderBinding& binding : view.all) {
    if (binding.used) binding.used = IsPlayerPresent(binding.playerId, binding.object);
  }
}

void DropBinding(SenderBinding* binding) {
  if (binding == nullptr || !binding->used) return;
  UnindexPlace(FindPlaceOfPlayer(binding->playerId));
  binding->used = false;
}

// Makes the binding, when the table is still as view saw it; Undecided
// when it changed meanwhile.
BindingRead WriteBinding(uint32_t playerId, const uint8_t* object, const SenderAddress& sender,
                         SourceProven proven, const BindingView& view) {
  SpinLockGuard guard(BindingsLock);
  if (BindingsVersion != view.version) return BindingRead::Undecided;
  // Of the players present, the address or its /24 holds its most: the
  // table is left as it is.
  if (view.crowded && IsCrowded(view.all, playerId, sender)) return BindingRead::Refused;
  DropBinding(FindBindingOfPlayer(playerId));
  DropBinding(FindBindingOfSender(sender));
  // Bindings keep their places, so view.all[i], read at this version, is
  // still Bindings[i] (or already dropped above).
  if (view.full || view.crowded) {
    for (uint32_t i = 0; i < kSenderBindingCapacity; ++i) {
      if (!view.all[i].used) DropBinding(&Bindings[i]);
    }
  }
  SenderBinding* free = FindFreeBinding();
  if (free == nullptr) return BindingRead::Refused;
  const uint32_t now = PlatformMilliseconds();
  Bucket allowance = FullBucket(kBindingRule, now);
  allowance.units -= kUnit;
  *free = SenderBinding{playerId, object, sender, true, proven == SourceProven::Yes, allowance, now};
  IndexBinding(*free);
  ++BindingsVersion;
  return BindingRead::Accepted;
}

}  // namespace

bool AcceptRequestSender(uint32_t playerId, const uint8_t* object, const SenderAddress& sender,
                         SourceProven proven) {
  BindingView view;
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    BindingRead read = ReadBindings(playerId, object, sender, proven, view);
    if (read != BindingRead::Undecided) return read == BindingRead::Accepted;
    if (view.otherPlayer.used && IsPlayerPresent(view.otherPlayer.playerId, view.otherPlayer.object))
      return false;
    if (view.full || view.crowded) MarkPresentPlayers(view);
    read = WriteBinding(playerId, object, sender, proven, view);
    if (read != BindingRead::Undecided) return read == BindingRead::Accepted;
  }
  return false;
}

BindingDraw DrawBindingAllowance(uint32_t playerId, const SenderAddress& sender, SourceProven proven) {
  SpinLockGuard guard(BindingsLock);
  SenderBinding* bound = FindBindingOfPlayer(playerId);
  if (bound == nullptr || !(bound->sender == sender)) return BindingDraw::NotBound;
  if (bound->validated && proven != SourceProven::Yes) return BindingDraw::Refused;
  const uint32_t now = PlatformMilliseconds();
  if (!TakeFromBucket(bound->allowance, kBindingRule, now, kUnit)) return BindingDraw::Refused;
  bound->lastRequestAt = now;
  return BindingDraw::Drawn;
}

BindingDraw DrawBindingChallenge(uint32_t playerId, const SenderAddress& sender) {
  SpinLockGuard guard(BindingsLock);
  SenderBinding* bound = FindBindingOfPlayer(playerId);
  if (bound == nullptr || !(bound->sender == sender)) return BindingDraw::NotBound;
  const bool drawn = TakeFromBucket(bound->allowance, kBindingRule, PlatformMilliseconds(), kUnit);
  return drawn ? BindingDraw::Drawn : BindingDraw::Refused;
}

bool ConfirmBinding(uint32_t playerId, const uint8_t* object, const SenderAddress& sender, SourceProven proven) {
  SpinLockGuard guard(BindingsLock);
  SenderBinding* bound = FindBindingOfPlayer(playerId);
  if (bound == nullptr || bound->object != object || !(bound->sender == sender)) return false;
  if (proven == SourceProven::Yes) MarkValidated(*bound);
  return true;
}

bool IsBoundSender(uint32_t playerId, const SenderAddress& sender) {
  SpinLockGuard guard(BindingsLock);
  const SenderBinding* bound = FindBindingOfPlayer(playerId);
  return bound != nullptr && bound->sender == sender;
}

void ForgetPlayerSender(uint32_t playerId) {
  SpinLockGuard guard(BindingsLock);
  if (SenderBinding* bound = FindBindingOfPlayer(playerId)) {
    DropBinding(bound);
    ++BindingsVersion;
  }
}

bool FindPlayerSender(uint32_t playerId, const uint8_t* object, SenderAddress* sender) {
  SpinLockGuard guard(BindingsLock);
  const SenderBinding* bound = FindBindingOfPlayer(playerId);
  if (bound == nullptr || bound->object != object) return false;
  *sender = bound->sender;
  return true;
}
