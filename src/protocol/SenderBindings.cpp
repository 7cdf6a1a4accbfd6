#include "protocol/SenderBindings.h"

#include "host/HostBindings.h"
#include "platform/SpinLock.h"

namespace {

struct SenderBinding {
  uint32_t playerId;
  const uint8_t* object;  // what the id named when the binding was made
  SenderAddress sender;
  bool used;
};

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

SenderBinding* FindBindingOfPlayer(uint32_t playerId) {
  for (SenderBinding& binding : Bindings) {
    if (binding.used && binding.playerId == playerId) return &binding;
  }
  return nullptr;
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

// What binding playerId to sender depends on, read under the lock.
struct BindingView {
  uint32_t version;
  SenderBinding otherPlayer;                  // the sender's binding to another player; unused when none
  bool full;                                  // no place without dropping players who left
  SenderBinding all[kSenderBindingCapacity];  // the table, read only when full
};

enum class BindingRead { Accepted, Refused, Undecided };

// Decides from the table alone when it can: the player is bound to the
// object it names now. Otherwise fills view for a decision after the host
// has been asked.
BindingRead ReadBindings(uint32_t playerId, const uint8_t* object, const SenderAddress& sender,
                         BindingView& view) {
  SpinLockGuard guard(BindingsLock);
  const SenderBinding* bound = FindBindingOfPlayer(playerId);
  if (bound != nullptr && bound->object == object)
    return bound->sender == sender ? BindingRead::Accepted : BindingRead::Refused;
  view.version = BindingsVersion;
  const SenderBinding* other = FindBindingOfSender(sender);
  // A binding of this id to an older object belongs to a player who left.
  view.otherPlayer = other != nullptr && other != bound ? *other : SenderBinding{};
  view.full = bound == nullptr && !view.otherPlayer.used && FindFreeBinding() == nullptr;
  if (view.full) {
    for (uint32_t i = 0; i < kSenderBindingCapacity; ++i) view.all[i] = Bindings[i];
  }
  return BindingRead::Undecided;
}

// Marks, in view.all, the bindings whose players are still present.
void MarkPresentPlayers(BindingView& view) {
  for (SenderBinding& binding : view.all) binding.used = IsPlayerPresent(binding.playerId, binding.object);
}

void DropBinding(SenderBinding* binding) {
  if (binding != nullptr) binding->used = false;
}

// Makes the binding, when the table is still as view saw it; Undecided
// when it changed meanwhile.
BindingRead WriteBinding(uint32_t playerId, const uint8_t* object, const SenderAddress& sender,
                         const BindingView& view) {
  SpinLockGuard guard(BindingsLock);
  if (BindingsVersion != view.version) return BindingRead::Undecided;
  DropBinding(FindBindingOfPlayer(playerId));
  DropBinding(FindBindingOfSender(sender));
  if (view.full) {
    for (uint32_t i = 0; i < kSenderBindingCapacity; ++i) {
      if (!view.all[i].used) Bindings[i].used = false;
    }
  }
  SenderBinding* free = FindFreeBinding();
  if (free == nullptr) return BindingRead::Refused;
  *free = SenderBinding{playerId, object, sender, true};
  ++BindingsVersion;
  return BindingRead::Accepted;
}

}  // namespace

bool AcceptRequestSender(uint32_t playerId, const uint8_t* object, const SenderAddress& sender) {
  BindingView view;
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    BindingRead read = ReadBindings(playerId, object, sender, view);
    if (read != BindingRead::Undecided) return read == BindingRead::Accepted;
    if (view.otherPlayer.used && IsPlayerPresent(view.otherPlayer.playerId, view.otherPlayer.object))
      return false;
    if (view.full) MarkPresentPlayers(view);
    read = WriteBinding(playerId, object, sender, view);
    if (read != BindingRead::Undecided) return read == BindingRead::Accepted;
  }
  return false;
}

bool IsBoundSender(uint32_t playerId, const SenderAddress& sender) {
  SpinLockGuard guard(BindingsLock);
  const SenderBinding* bound = FindBindingOfPlayer(playerId);
  return bound != nullptr && bound->sender == sender;
}

void ForgetPlayerSender(uint32_t playerId) {
  SpinLockGuard guard(BindingsLock);
  if (SenderBinding* bound = FindBindingOfPlayer(playerId)) {
    bound->used = false;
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
