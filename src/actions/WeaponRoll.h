// Weapon roll: the wielded weapon changes to the next or previous suitable
// weapon of the inventory. Also the side of a player entity.
#pragma once

#include <cstdint>

// Nonzero: forward, towards the next item; zero: backward.
using RollDirection = uint8_t;

// The two refusals that open a roll and a trap placement: status bit 0x01
// or 0x02 of the player record, or the character's state 1.
bool IsActionBlocked(const uint8_t* character, const uint8_t* player);

// The side byte (0 or 1) of the entity's player record. The entity must be
// a valid player entity.
uint8_t EntitySide(const uint8_t* entity);

// 1 when a weapon was wielded anew, 0 otherwise. The entity must be valid.
uint8_t RollWeapon(uint8_t* entity, RollDirection direction);
