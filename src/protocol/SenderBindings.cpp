#include "protocol/SenderBindings.h"

#include "host/HostBindings.h"
#include "platform/SpinLock.h"

namespace {

struct SenderBinding {
  uint32_t playerId;
  SenderAddress sender;
  bool used;
};

SenderBinding Bindings[kSenderBindingCapacity] = {};
SpinLock BindingsLock;

bool IsPlayerPresent(uint32_t playerId) { return HostObjectById(playerId) != nullptr; }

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
    if (binding.used && !IsPlayerPresent(binding.playerId)) {
      binding.used = false;
      dropped = true;
    }
  }
  return dropped;
}

bool BindSender(uint32_t playerId, const SenderAddress& sender) {
  SenderBinding* free = FindFreeBinding();
  if (free == nullptr && DropAbsentPlayers()) free = FindFreeBinding();
  if (free == nullptr) return false;
  *free = SenderBinding{playerId, sender, true};
  return true;
}

}  // namespace

bool AcceptRequestSender(uint32_t playerId, const SenderAddress& sender) {
  SpinLockGuard guard(BindingsLock);
  if (const SenderBinding* bound = FindBindingOfPlayer(playerId)) return bound->sender == sender;
  if (SenderBinding* other = FindBindingOfSender(sender)) {
    if (IsPlayerPresent(other->playerId)) return false;
    other->used = false;
  }
  return BindSender(playerId, sender);
}

void ForgetPlayerSender(uint32_t playerId) {
  SpinLockGuard guard(BindingsLock);
  if (SenderBinding* bound = FindBindingOfPlayer(playerId)) bound->used = false;
}

bool FindPlayerSender(uint32_t playerId, SenderAddress* sender) {
  SpinLockGuard guard(BindingsLock);
  const SenderBinding* bound = FindBindingOfPlayer(playerId);
  if (bound == nullptr) return false;
  *sender = bound->sender;
  return true;
}
