// The module's five option bits and their names, as the options file and
// the status reply's option word know them. Free of host dependencies, so
// that tools reading a status reply share it.
#pragma once

#include <cstdint>

namespace OptionBit {
inline constexpr uint32_t AutoShield = 0x02;
inline constexpr uint32_t GreatSwordBlockingWalk = 0x04;
inline constexpr uint32_t MouseKeyboardRoll = 0x08;
inline constexpr uint32_t BerserkerShieldBlock = 0x10;
inline constexpr uint32_t ExtensionMessages = 0x20;
}  // namespace OptionBit

struct OptionName {
  const char* key;  // its key in the options file
  uint32_t bit;
};

// In bit order, the order of the options file.
inline constexpr OptionName kOptionNames[] = {
    {"AUTO_SHIELD", OptionBit::AutoShield},
    {"GREAT_SWORD_BLOKING_WALK", OptionBit::GreatSwordBlockingWalk},
    {"MOUSE_KEYBOARD_ROLL", OptionBit::MouseKeyboardRoll},
    {"BERSERKER_SHIED_BLOCK", OptionBit::BerserkerShieldBlock},
    {"EXTENSION_MESSAGES", OptionBit::ExtensionMessages},
};
