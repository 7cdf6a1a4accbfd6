/*
 * Switches a player's weapon by walking the doubly linked item list, and supplies the blocked test
 * and side lookup that other actions share. A roll checks the block first, then searches from the
 * wielded item in the chosen direction, and only then asks the host to unwield and wield.
 */
#include "actions/WeaponRoll.h"

#include "host/HostBindings.h"
#include "host/HostRecords.h"

namespace {

// Class neither 0 nor 2, usable by the entity's side (read afresh), and
// wieldable by the entity now.
bool IsRollCandidate(uint8_t* entity, uint8_t* item) {
  // The cheap class test runs first; the wield question is put to the host only for items that
  // pass class and side.
  const uint32_t itemClass = HostItemClass(item);
  if (itemClass == 0 || itemClass == 2) return false;
  if (HostItemSideAllowed(item, EntitySide(entity)) == 0) return false;
  return HostCanWield(entity, item) != 0;
}

// The first candidate from item on (item included), following link.
uint8_t* FindCandidate(uint8_t* entity, uint8_t* item, uint32_t link) {
  for (; item != nullptr; item = PointerAt(item, link)) {
    if (IsRollCandidate(entity, item)) return item;
  }
  return nullptr;
}

}  // namespace

bool IsActionBlocked(const uint8_t* character, const uint8_t* player) {
  if ((FieldAt<uint8_t>(player, PlayerField::Status) & kPlayerStatusBlocked) != 0) return true;
  return FieldAt<uint8_t>(character, CharacterField::State) == kCharacterStateBlocked;
}

uint8_t EntitySide(const uint8_t* entity) {
  return FieldAt<uint8_t>(PlayerRecordOf(entity), PlayerField::Side);
}

uint8_t RollWeapon(uint8_t* entity, RollDirection direction) {
  const uint8_t* character = CharacterOf(entity);
  if (IsActionBlocked(character, PointerAt(character, CharacterField::Player))) return 0;
  uint8_t* wielded = PointerAt(character, CharacterField::Wielded);
  if (wielded == nullptr) {
    // With nothing in hand the direction does not matter: the search runs forward and includes the
    // first item.
    uint8_t* first = FindCandidate(entity, PointerAt(entity, EntityField::FirstItem), ItemField::Next);
    return first != nullptr && HostWield(entity, first) != 0 ? 1 : 0;
  }
  const uint32_t link = direction != 0 ? ItemField::Next : ItemField::Previous;
  // The search starts beside the wielded item and does not wrap, so at the end of the list the
  // roll gives 0.
  uint8_t* candidate = FindCandidate(entity, PointerAt(wielded, link), link);
  if (candidate == nullptr) return 0;
  // Unwielding waits until a candidate is known, so a fruitless search leaves the weapon in hand.
  if (HostUnwield(entity, wielded) == 0) return 0;
  return HostWield(entity, candidate) != 0 ? 1 : 0;
}
