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

SenderBinding Bindings[kSenderBindingCapacity] = {};
SpinLock BindingsLock;

// The bound player is still there: its id names the same object.
bool IsBoundPlayerPresent(const SenderBinding& binding) {
  return HostObjectById(binding.playerId) == binding.object;
}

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

// Frees the bindings of players who have left; true when one was freed.
bool DropAbsentPlayers() {
  bool dropped = false;
  for (SenderBinding& binding : Bindings) {
    if (binding.used && !IsBoundPlayerPresent(binding)) {
      binding.used = false;
      dropped = true;
    }
  }
  return dropped;
}

bool BindSender(uint32_t playerId, const uint8_t* object, const SenderAddress& sender) {
  SenderBinding* free = FindFreeBinding();
  if (free == nullptr && DropAbsentPlayers()) free = FindFreeBinding();
  if (free == nullptr) return false;
  *free = SenderBinding{playerId, object, sender, true};
  return true;
}

}  // namespace

bool AcceptRequestSender(uint32_t playerId, const uint8_t* object, const SenderAddress& sender) {
  SpinLockGuard guard(BindingsLock);
  if (SenderBinding* bound = FindBindingOfPlayer(playerId)) {
    if (bound->object == object) return bound->sender == sender;
    bound->used = false;  // the id now names another object: a new player
  }
  if (SenderBinding* other = FindBindingOfSender(sender)) {
    if (IsBoundPlayerPresent(*other)) return false;
    other->used = false;
  }
  return BindSender(playerId, object, sender);
}

void ForgetPlayerSender(uint32_t playerId) {
  SpinLockGuard guard(BindingsLock);
  if (SenderBinding* bound = FindBindingOfPlayer(playerId)) bound->used = false;
}

bool FindPlayerSender(uint32_t playerId, const uint8_t* object, SenderAddress* sender) {
  SpinLockGuard guard(BindingsLock);
  const SenderBinding* bound = FindBindingOfPlayer(playerId);
  if (bound == nullptr || bound->object != object) return false;
  *sender = bound->sender;
  return true;
}
