/*
 * Handles two player actions on raw host records: placing a trap and using an item. Both decide
 * here whether the action may go ahead and leave the action itself to host calls. Placement walks
 * the entity's linked item list for the first trap, while item use checks the item's type against
 * the side of the player and answers a refusal with feedback and a sound.
 */
#include "actions/Traps.h"

#include "actions/WeaponRoll.h"
#include "host/HostBindings.h"
#include "host/HostRecords.h"

namespace {

inline constexpr uint32_t kRefusalSound = 925;
inline constexpr uint32_t kRefusalSoundMode = 2;

// Trap item types bound to one side.
inline constexpr uint8_t kSideOneTrap = 106;
inline constexpr uint8_t kSideZeroTraps[] = {107, 109};

bool IsTrapItem(const uint8_t* item) { return FieldAt<uint8_t>(item, ItemField::Kind) == kTrapItemKind; }

uint8_t* FindFirstTrap(const uint8_t* entity) {
  for (uint8_t* item = PointerAt(entity, EntityField::FirstItem); item != nullptr;
       item = PointerAt(item, ItemField::Next)) {
    if (IsTrapItem(item)) return item;
  }
  return nullptr;
}

// Whether a player of side may use item under the side rule.
bool MayUseItem(const uint8_t* item, uint8_t side) {
  // Items of other kinds pass, and so do trap types not named here: type 106 needs side 1, types
  // 107 and 109 need side 0.
  if (!IsTrapItem(item)) return true;
  const uint8_t type = FieldAt<uint8_t>(item, ItemField::Type);
  if (type == kSideOneTrap) return side == 1;
  for (uint8_t sideZeroType : kSideZeroTraps) {
    if (type == sideZeroType) return side == 0;
  }
  return true;
}

void RefuseItemUse(uint8_t* entity) {
  HostEntityFeedback(entity);
  HostPlayEntitySound(kRefusalSound, entity, kRefusalSoundMode, FieldAt<uint32_t>(entity, EntityField::Tag));
}

}  // namespace

void PlaceTrap(uint8_t* entity) {
  if (entity == nullptr) return;
  uint8_t* character = CharacterOf(entity);
  const uint8_t* player = PointerAt(character, CharacterField::Player);
  // The host gets a pointer to a copy that lives for this call only.
  uint32_t pair[2] = {FieldAt<uint32_t>(player, PlayerField::PairFirst),
                      FieldAt<uint32_t>(player, PlayerField::PairSecond)};
  // Blocked players stop here silently, without the refusal sound of an item use.
  if (IsActionBlocked(character, player)) return;
  uint8_t* trap = FindFirstTrap(entity);
  if (trap != nullptr) HostPlaceTrap(entity, trap, pair);
}

void HandleItemUse(const uint8_t* record) {
  uint8_t* entity = PointerAt(record, 0);
  uint8_t* item = PointerAt(record, 4);
  // Both pointers must be tested first, since EntitySide and MayUseItem read through them.
  if (entity == nullptr || item == nullptr) return;
  if (MayUseItem(item, EntitySide(entity))) {
    HostUseItem(entity, item);
  } else {
    RefuseItemUse(entity);
  }
}
