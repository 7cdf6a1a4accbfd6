// Traps: placement of the first trap item, and the side rule of notice 420.
#pragma once

#include <cstdint>

inline constexpr uint8_t kTrapItemKind = 17;

// Places the entity's first trap item; a null entity does nothing.
void PlaceTrap(uint8_t* entity);

// Notice 420: record holds a pointer to the using entity, then a pointer to
// the item. Performs the host's item use or refuses a side-bound trap item.
void HandleItemUse(const uint8_t* record);
